// The start-up choice between the cached manifest and the built-in copy,
// against real files in a data folder, and the stamp of a manifest.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/modes/catalog.hpp"
#include "core/modes/manifest.hpp"
#include "core/paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manifest_signer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Signer = corv::test::ManifestSigner;

namespace fs = std::filesystem;
using corv::modes::ModesCatalog;
using corv::modes::VerifyingKey;
using corv::test::LogCapture;
using corv::test::TempDir;


// Fills one id into an entry that has each required member and none of the optional ones. The id
// goes in unescaped, so it must hold no quote or backslash. The art references are relative and
// resolve against the manifest's address.
std::string entry(std::string_view id) {
    return R"({"id":")" + std::string(id) + R"(","name":"N","tagline":"T","minecraft":"1.21.4",)"
           R"("server":{"host":"h.example.net","port":25565},"accent":"#000000",)"
           R"("art":{"icon":"art/i.png","backdrop":{"kind":"image","src":"art/b.png"},"tint":["#0","#1"]}})";
}

// The signature is made over these exact bytes, line breaks included, so the text that is signed
// and the text that is written must both be this constant. The stamp 42 differs from the 0
// reported for the built-in copy, which tells the two sources apart.
const std::string kCached = "{\n  \"schema\": 1,\n  \"published\": 42,\n  \"modes\": [" + entry("cached-a") + ",\n" +
                            entry("cached-b") + "]\n}\n";

// Keeps the order of the list, so comparing two results checks the order of the modes as well as
// which ones are there.
std::vector<std::string> ids(const std::vector<corv::modes::GameMode>& modes) {
    std::vector<std::string> out;
    for (const auto& m : modes) out.push_back(m.id);
    return out;
}

// Read from the built-in copy at each call instead of being spelled out here, so changing that
// copy's modes does not break the tests in this file.
std::vector<std::string> builtin_ids() { return ids(corv::modes::builtin_modes()); }

// The start of the fallback warning up to the error. A case appends the error's own text and then
// compares the whole line.
const std::string kFallback =
    "corv_core::modes::remote: cached modes manifest unusable, using the bundled one error=";

TEST(ModesCatalog, StartUpChoice) {
    // The key of `stranger` is not passed to load_cached_modes, so its signature is well formed
    // and covers the right text, yet has to be refused.
    Signer signer, stranger;
    const std::string other_manifest = R"({"schema":1,"modes":[)" + entry("other") + "]}";
    struct Case {
        std::string name;
        std::optional<std::string> manifest;   // none: no file
        std::optional<std::string> signature;  // none: no file
        bool cached;                           // the cached modes are used
        std::uint64_t published;
        // The complete list of warnings in the order logged. An empty list means that the fallback
        // is silent, and one line too many fails the case.
        std::vector<std::string> warnings;
    };
    // A missing half of the pair falls back without a word; a full pair that fails gives a
    // kFallback line. A valid signature is not enough: the text must also parse, have schema 1 and
    // keep a mode. For "not json" the reader takes the n as the start of null and stops at the o,
    // hence column 2. The manifest with the entry 7 logs two lines, the dropped entry first and
    // then the fallback.
    const std::vector<Case> cases = {
        {"first start", std::nullopt, std::nullopt, false, 0, {}},
        {"manifest without signature", kCached, std::nullopt, false, 0, {}},
        {"signature without manifest", std::nullopt, signer.signature_file(kCached), false, 0, {}},
        {"signature of another manifest", kCached, signer.signature_file(other_manifest), false, 0,
         {kFallback + "invalid data: modes manifest signature does not match"}},
        {"signature by another key", kCached, stranger.signature_file(kCached), false, 0,
         {kFallback + "invalid data: modes manifest signature does not match"}},
        {"signature that is not base64", kCached, "not a signature\n", false, 0,
         {kFallback + "invalid data: modes manifest signature is not base64"}},
        {"empty signature", kCached, "", false, 0, {kFallback + "invalid data: modes manifest signature is not 64 bytes"}},
        {"signed text that is not JSON", "not json", signer.signature_file("not json"), false, 0,
         {kFallback + "invalid data: expected ident at line 1 column 2"}},
        {"signed manifest of schema 2", R"({"schema":2,"modes":[]})", signer.signature_file(R"({"schema":2,"modes":[]})"), false,
         0, {kFallback + "invalid data: modes manifest schema 2 (this launcher reads 1)"}},
        {"signed manifest with no usable mode", R"({"schema":1,"modes":[7]})", signer.signature_file(R"({"schema":1,"modes":[7]})"),
         false, 0,
         {"corv_core::modes: mode dropped from the manifest error=invalid type: integer `7`, expected struct GameMode",
          kFallback + "invalid data: modes manifest lists no usable mode"}},
        {"good cache", kCached, signer.signature_file(kCached), true, 42, {}},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that a file written by one case cannot turn up in a later
        // one that expects it to be missing.
        TempDir root;
        const fs::path cache = corv::modes_cache_path(root.path());
        if (c.manifest) corv::test::write_file(cache, *c.manifest);
        if (c.signature) corv::test::write_file(corv::modes::signature_path(cache), *c.signature);

        LogCapture logs;
        // An unusable cache still gives an ok result, here with the built-in modes. The error path
        // is for a bad address, as ManifestAddressThatIsNotAUrlFails shows.
        auto catalog = corv::modes::load_cached_modes(corv::modes::modes_url(), cache, signer.key());
        ASSERT_TRUE(catalog.ok()) << c.name << ": " << catalog.error().message();
        // Copied before clear(), so the comparison still has the lines logged by the load.
        auto warnings = logs.warnings();
        logs.clear();
        EXPECT_EQ(warnings, c.warnings) << c.name;

        // Takes the modes and the stamp in one call, so both come from the same state.
        auto state = catalog->read_modes();
        EXPECT_EQ(state.published, c.published) << c.name;
        const std::vector<std::string> expected =
            c.cached ? std::vector<std::string>{"cached-a", "cached-b"} : builtin_ids();
        EXPECT_EQ(ids(state.modes), expected) << c.name;
        // The parsed address prints back exactly as modes_url() gives it, so that constant has to
        // stay in normalized form.
        EXPECT_EQ(catalog->url().href(), corv::modes::modes_url());
        EXPECT_EQ(catalog->cache_path(), cache);
        EXPECT_EQ(catalog->public_key(), signer.key());

        // The files are left as they were, used or not.
        if (c.manifest) {
            EXPECT_EQ(corv::test::read_file(cache), *c.manifest) << c.name;
        }
        if (c.signature) {
            EXPECT_EQ(corv::test::read_file(corv::modes::signature_path(cache)), *c.signature) << c.name;
        }
    }
}

TEST(ModesCatalog, CachedArtResolvesAgainstTheManifestAddress) {
    Signer signer;
    TempDir root;
    const fs::path cache = corv::modes_cache_path(root.path());
    corv::test::write_file(cache, kCached);
    corv::test::write_file(corv::modes::signature_path(cache), signer.signature_file(kCached));
    auto catalog = corv::modes::load_cached_modes(corv::modes::modes_url(), cache, signer.key());
    ASSERT_TRUE(catalog.ok());
    auto mode = catalog->find_mode("cached-b");
    ASSERT_TRUE(mode);
    // The manifest sits at /v1/modes.json and a relative reference replaces that last segment, so
    // art/i.png becomes /v1/art/i.png.
    EXPECT_EQ(mode->art.icon, "https://" + std::string(corv::modes::launcher_site_host()) + "/v1/art/i.png");
    EXPECT_FALSE(catalog->find_mode("nope"));
}

TEST(ModesCatalog, AFolderInPlaceOfTheCacheIsMovedOutOfTheRefreshsWay) {
    Signer signer;
    TempDir root;
    const fs::path cache = corv::modes_cache_path(root.path());
    // Makes the cache path itself a folder, with something inside it, so the test can see that the
    // move takes the contents along.
    fs::create_directories(cache / "inside");
    // A matching signature lies next to it, but there is no manifest text to check it against.
    corv::test::write_file(corv::modes::signature_path(cache), signer.signature_file(kCached));
    LogCapture logs;
    auto catalog = corv::modes::load_cached_modes(corv::modes::modes_url(), cache, signer.key());
    ASSERT_TRUE(catalog.ok());
    EXPECT_EQ(ids(catalog->list_modes()), builtin_ids());
    EXPECT_EQ(catalog->published(), 0u);
    EXPECT_TRUE(fs::is_directory(cache.string() + ".broken/inside"));
    // The path has to be free afterwards, or a refresh could not put its file there.
    EXPECT_FALSE(fs::exists(cache));
    ASSERT_EQ(logs.warnings().size(), 1u);
    EXPECT_EQ(logs.warnings()[0], "corv_core::config: " + cache.string() +
                                      " is a directory, not a data file; moved to " + cache.string() +
                                      ".broken and starting from defaults");
}

TEST(ModesCatalog, StampOfAValidCachedManifest) {
    Signer signer;
    struct Case {
        std::string published_member;  // inserted before "schema"
        std::uint64_t held;
    };
    // Apart from the largest 64-bit value, each row holds 0: absent, string, negative, null and a
    // real 0. None of them makes the manifest unusable, since the mode x still loads without a
    // warning.
    const Case cases[] = {
        {"", 0},
        {R"("published":"42",)", 0},
        {R"("published":-1,)", 0},
        {R"("published":null,)", 0},
        {R"("published":18446744073709551615,)", 18446744073709551615ull},
        {R"("published":0,)", 0},
    };
    for (const auto& c : cases) {
        TempDir root;
        const fs::path cache = corv::modes_cache_path(root.path());
        std::string manifest = "{" + c.published_member + R"("schema":1,"modes":[)" + entry("x") + "]}";
        corv::test::write_file(cache, manifest);
        // Signed after the member is inserted, because the signature has to cover the text as
        // written.
        corv::test::write_file(corv::modes::signature_path(cache), signer.signature_file(manifest));
        LogCapture logs;
        auto catalog = corv::modes::load_cached_modes(corv::modes::modes_url(), cache, signer.key());
        ASSERT_TRUE(catalog.ok());
        EXPECT_EQ(ids(catalog->list_modes()), std::vector<std::string>{"x"}) << c.published_member;
        EXPECT_EQ(catalog->published(), c.held) << c.published_member;
        EXPECT_TRUE(logs.warnings().empty());
    }
}

TEST(ModesCatalog, ReadPublished) {
    struct Case {
        std::string_view manifest;
        std::uint64_t published;
    };
    // 18446744073709551615 is the largest 64-bit value, and one more gives 0. 1e3 is whole but not
    // written as an integer, so it gives 0 too. A repeated key counts as unreadable even when both
    // values agree, and so does trailing text. In array form the first element is taken, so [9]
    // gives 9.
    const Case cases[] = {
        {R"({"published":7,"schema":1,"modes":[]})", 7},
        {R"({"schema":{"nested":[1,2]},"published":18446744073709551615})", 18446744073709551615ull},
        {R"({"published":18446744073709551616})", 0},
        {R"({"published":1.5})", 0},
        {R"({"published":1e3})", 0},
        {R"({"published":"7"})", 0},
        {R"({"published":-7})", 0},
        {R"({"published":null})", 0},
        {R"({"published":7,"published":7})", 0},
        {R"({"modes":[]})", 0},
        {R"({"published":7} trailing)", 0},
        {"not json", 0},
        {"", 0},
        {"[]", 0},
        {"[9]", 9},
    };
    for (const auto& c : cases) EXPECT_EQ(corv::modes::read_published(c.manifest), c.published) << c.manifest;
}

TEST(ModesCatalog, ManifestAddressThatIsNotAUrlFails) {
    Signer signer;
    TempDir root;
    auto catalog = corv::modes::load_cached_modes("not a url", corv::modes_cache_path(root.path()), signer.key());
    // Unlike a bad cache, a bad address does not fall back to the built-in modes.
    ASSERT_FALSE(catalog.ok());
    EXPECT_TRUE(catalog.error().is(corv::CoreError::Kind::InvalidData));
    EXPECT_TRUE(catalog.error().message().starts_with("invalid data: not a url: ")) << catalog.error().message();
}

TEST(ModesCatalog, ReplaceSwapsModesAndStampTogether) {
    Signer signer;
    TempDir root;
    auto catalog = corv::modes::load_cached_modes(corv::modes::modes_url(), corv::modes_cache_path(root.path()),
                                                  signer.key());
    ASSERT_TRUE(catalog.ok());
    // Shows that the id is found before the swap, so that its absence further down proves the old
    // list was replaced and not added to.
    ASSERT_TRUE(catalog->find_mode(builtin_ids().front()));
    auto fresh = corv::modes::parse_modes_manifest(kCached, catalog->url());
    ASSERT_TRUE(fresh.ok());
    // The parser returns modes without a stamp, so the caller supplies the 42 alongside them.
    catalog->replace({std::move(fresh).value(), 42});
    auto state = catalog->read_modes();
    EXPECT_EQ(state.published, 42u);
    EXPECT_EQ(ids(state.modes), (std::vector<std::string>{"cached-a", "cached-b"}));
    EXPECT_FALSE(catalog->find_mode(builtin_ids().front()));

    // The catalogue moves (it is returned by value) with its lock.
    ModesCatalog moved = std::move(catalog).value();
    EXPECT_EQ(moved.published(), 42u);
}

}  // namespace
