// Runs the JSON reader over the public JSON parsing test suite: every `y_`
// document is accepted, every `n_` document refused, `i_` documents only must
// not crash or hang. Each document is also read as the value of an unknown
// member of a record, where it is skipped but must still be valid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

struct Probe {
    bool flag = false;
};

}  // namespace

template <>
struct corv::json::Record<Probe> {
    static constexpr std::string_view name = "Probe";
    static constexpr auto fields = std::make_tuple(defaulted("flag", &Probe::flag));
};

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> suite_files() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(corv::test::test_data() / "json-test-suite/test_parsing"))
        if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

bool accepts_document(const std::string& text) {
    corv::json::Value v;
    return !corv::json::read_text(text, v).has_value();
}

// The document as the value of a member that the record does not know.
bool accepts_as_unknown_member(const std::string& text) {
    Probe p;
    return !corv::json::read_text(R"({"flag": true, "unknownMember": )" + text + "}", p).has_value();
}

TEST(JsonConformance, TestSuite) {
    auto files = suite_files();
    ASSERT_GT(files.size(), 300u) << "conformance data not found";
    int ran = 0, accepted_y = 0, rejected_n = 0, implementation_defined = 0;
    for (const auto& path : files) {
        std::string name = path.filename().string();
        std::string text = corv::test::read_file(path);
        bool whole = accepts_document(text);
        bool nested = accepts_as_unknown_member(text);
        ++ran;
        if (name.starts_with("y_")) {
            EXPECT_TRUE(whole) << name << " must be accepted";
            // A document with trailing whitespace only stays valid when nested.
            EXPECT_TRUE(nested) << name << " must be accepted as an unknown member";
            accepted_y += whole;
        } else if (name.starts_with("n_")) {
            EXPECT_FALSE(whole) << name << " must be refused";
            EXPECT_FALSE(nested && !whole) << name << " refused alone but accepted as an unknown member";
            rejected_n += !whole;
        } else {
            ++implementation_defined;
        }
    }
    std::printf("json_conformance: ran %d files (%d y_ accepted, %d n_ refused, %d i_ without crash)\n", ran,
                accepted_y, rejected_n, implementation_defined);
}

}  // namespace
