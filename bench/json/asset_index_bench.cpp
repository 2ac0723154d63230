// Reads a generated 4,000-entry asset index (the shape of the game's asset
// index: `objects` maps names to {hash, size}) into records, and parses the
// same text with nlohmann-json's DOM parser in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/json.hpp"

namespace {

// Measures two ways of reading the same JSON text: into typed records, and into a generic document
// tree. The Record specializations tell the record reader which key fills which member, and
// index_text supplies one shared input to both benchmarks.
struct AssetObject {
    std::string hash;
    std::uint64_t size = 0;
};

struct AssetIndex {
    std::map<std::string, AssetObject> objects;
};

}  // namespace

// The specializations stand outside the anonymous namespace because they belong to corv::json, and
// before RecordRead, whose read_text call needs them.
template <>
struct corv::json::Record<AssetObject> {
    static constexpr std::string_view name = "AssetObject";
    static constexpr auto fields =
        std::make_tuple(required("hash", &AssetObject::hash), required("size", &AssetObject::size));
};
template <>
struct corv::json::Record<AssetIndex> {
    static constexpr std::string_view name = "AssetIndex";
    static constexpr auto fields = std::make_tuple(required("objects", &AssetIndex::objects));
};

namespace {

// The text is built on the first call and kept, and both benchmarks fetch it before their timed
// loop.
const std::string& index_text() {
    static const std::string text = [] {
        // The fixed seed yields the same text in each run, so figures can be compared between
        // runs.
        std::mt19937_64 rng(42);
        std::string out = "{\"objects\": {";
        const char* kinds[] = {"minecraft/sounds/ambient/cave", "minecraft/lang", "minecraft/textures/block",
                               "realms/lang", "minecraft/sounds/mob/zombie"};
        for (int i = 0; i < 4000; ++i) {
            std::string hash;
            // Five pieces of eight digits make the 40 digits of a SHA-1; the cast keeps each piece
            // to 32 bits.
            for (int k = 0; k < 5; ++k) hash += fmt::format("{:08x}", static_cast<std::uint32_t>(rng()));
            if (i) out += ", ";
            // The number keeps the names distinct, which the count of 4000 in RecordRead relies
            // on: entry 7 becomes "minecraft/textures/block/entry_7.ogg".
            out += fmt::format("\"{}/entry_{}.ogg\": {{\"hash\": \"{}\", \"size\": {}}}", kinds[i % 5], i, hash,
                               rng() % 2000000);
        }
        out += "}}";
        return out;
    }();
    return text;
}

void RecordRead(benchmark::State& state) {
    const std::string& text = index_text();
    for (auto _ : state) {
        // A fresh index each time means that filling and freeing the map are both timed.
        AssetIndex idx;
        auto err = corv::json::read_text(text, idx);
        if (err || idx.objects.size() != 4000) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(idx);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(RecordRead);

void NlohmannParse(benchmark::State& state) {
    const std::string& text = index_text();
    for (auto _ : state) {
        // parse throws on malformed text, so there is no error value to check.
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(NlohmannParse);

}  // namespace

BENCHMARK_MAIN();
