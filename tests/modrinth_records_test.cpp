// Modrinth's answers read into the launcher's records: what is kept, what
// defaults, what refuses the whole document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/mods/modrinth/records.hpp"

namespace corv::modrinth {
namespace {

// Returns the fault's text, or nullopt when the document was read, so a test states success as
// equality with std::nullopt. The record goes to `out` by reference, which lets the caller inspect
// the values after checking the result.
template <class T>
std::optional<std::string> read_fault(const std::string& doc, T& out) {
    if (auto err = json::read_text(doc, out)) return err->text();
    return std::nullopt;
}

// Beside the ten members ProjectVersion names, from "id" to "date_published", this carries five it
// does not: downloads, changelog, featured, status and extra. The array and object nested in
// "extra" make the reader step over a whole value, not just a scalar, before it reaches the
// closing brace.
constexpr const char* kFullVersion = R"({
  "id": "IIJJKKLL", "project_id": "AABBCCDD", "name": "Sodium 0.6", "version_number": "mc1.21.1-0.6.0",
  "version_type": "release", "game_versions": ["1.21.1"], "loaders": ["fabric", "quilt"],
  "dependencies": [{"project_id": "P1", "version_id": null, "dependency_type": "required", "file_name": null}],
  "files": [{"url": "https://cdn.example/data/AABBCCDD/versions/IIJJKKLL/sodium.jar", "filename": "sodium.jar",
             "hashes": {"sha1": "aa", "sha512": "bb"}, "size": 1024, "primary": true, "file_type": null}],
  "date_published": "2024-03-01T10:00:00Z",
  "downloads": 12, "changelog": "text", "featured": false, "status": "listed", "extra": {"a": [1, {"b": null}]}
})";

TEST(ModrinthRecordsTest, AFullVersionKeepsItsNamedMembersAndSkipsTheRest) {
    ProjectVersion v;
    ASSERT_EQ(read_fault(kFullVersion, v), std::nullopt);
    EXPECT_EQ(v.id, "IIJJKKLL");
    EXPECT_EQ(v.project_id, "AABBCCDD");
    EXPECT_EQ(v.version_number, "mc1.21.1-0.6.0");
    EXPECT_EQ(v.loaders, (std::vector<std::string>{"fabric", "quilt"}));
    // The size is asserted, not expected, because indexing an empty vector on the next line would
    // be undefined behaviour.
    ASSERT_EQ(v.dependencies.size(), 1u);
    EXPECT_EQ(v.dependencies[0].project_id, "P1");
    // A null is accepted here because the field is optional, and it reads the same as an absent
    // member. Lists and plain strings refuse null, as the table in the next test shows.
    EXPECT_EQ(v.dependencies[0].version_id, std::nullopt);
    ASSERT_EQ(v.files.size(), 1u);
    EXPECT_EQ(v.files[0].hashes.sha512, "bb");
    EXPECT_EQ(v.files[0].size, 1024u);
    EXPECT_TRUE(v.files[0].primary);
    EXPECT_EQ(v.date_published, "2024-03-01T10:00:00Z");
}

struct DocCase {
    const char* what;
    const char* doc;
    const char* fault;  // nullptr: reads
};

// Each document reads, or fails with a fault containing the case's text.
template <class T, std::size_t N>
void expect_reads(const DocCase (&cases)[N]) {
    // N is deduced from the array, so callers name just the record type and a new row needs no
    // count kept in step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record for each row keeps values read from one document from leaking into the
        // next.
        T out;
        auto fault = read_fault(c.doc, out);
        if (!c.fault) {
            EXPECT_EQ(fault, std::nullopt);
            continue;
        }
        // A fatal assertion returns from this helper alone: the rows after a document that wrongly
        // reads are skipped, while the calling test carries on after the call.
        ASSERT_TRUE(fault.has_value());
        EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
    }
}

TEST(ModrinthRecordsTest, VersionDocumentsReadOrFailAsAWhole) {
    // Rows 0, 5 and 8 are read again by index below, so add new rows at the end or adjust those
    // indices. In the array form, values are taken in field order: five values cover the required
    // fields and the other five default, while four stop short of version_type and give "invalid
    // length 4" against the full ten.
    const DocCase cases[] = {
        {"only the required members: empty lists and no date",
         R"({"id":"v","project_id":"p","name":"n","version_number":"1","version_type":"beta"})", nullptr},
        {"no version_type", R"({"id":"v","project_id":"p","name":"n","version_number":"1"})",
         "missing field `version_type`"},
        {"a member named twice", R"({"id":"v","id":"w","project_id":"p","name":"n","version_number":"1","version_type":"r"})",
         "duplicate field `id`"},
        {"null in a defaulted list", R"({"id":"v","project_id":"p","name":"n","version_number":"1","version_type":"r","files":null})",
         "expected a sequence"},
        {"null date", R"({"id":"v","project_id":"p","name":"n","version_number":"1","version_type":"r","date_published":null})",
         "expected a string"},
        {"a file without primary reads as not primary",
         R"({"id":"v","project_id":"p","name":"n","version_number":"1","version_type":"r",
             "files":[{"url":"u","filename":"f","hashes":{"sha1":"a","sha512":"b"},"size":1}]})", nullptr},
        {"a file whose hashes lack sha512",
         R"({"id":"v","project_id":"p","name":"n","version_number":"1","version_type":"r",
             "files":[{"url":"u","filename":"f","hashes":{"sha1":"a"},"size":1}]})", "missing field `sha512`"},
        {"a negative file size",
         R"({"id":"v","project_id":"p","name":"n","version_number":"1","version_type":"r",
             "files":[{"url":"u","filename":"f","hashes":{"sha1":"a","sha512":"b"},"size":-1}]})", "expected u64"},
        {"a dependency with nothing but its type, one with a null version",
         R"({"id":"v","project_id":"p","name":"n","version_number":"1","version_type":"r",
             "dependencies":[{"dependency_type":"optional"},{"project_id":"q","version_id":null,"dependency_type":"required"}]})",
         nullptr},
        {"a dependency without a type",
         R"({"id":"v","project_id":"p","name":"n","version_number":"1","version_type":"r","dependencies":[{"project_id":"q"}]})",
         "missing field `dependency_type`"},
        {"the array form with the required fields only", R"(["v","p","n","1","release"])", nullptr},
        {"the array form short of a required field", R"(["v","p","n","1"])",
         "invalid length 4, expected struct ProjectVersion with 10 elements"},
        {"not an object", R"("v")", "expected struct ProjectVersion"},
        {"member names compared exactly", R"({"ID":"v","project_id":"p","name":"n","version_number":"1","version_type":"r"})",
         "missing field `id`"},
    };
    expect_reads<ProjectVersion>(cases);

    // The table run checks faults and drops the records, so the rows whose values matter are read
    // a second time here.
    ProjectVersion bare;
    ASSERT_EQ(read_fault(cases[0].doc, bare), std::nullopt);
    EXPECT_TRUE(bare.files.empty() && bare.dependencies.empty() && bare.game_versions.empty() && bare.loaders.empty());
    // An absent date becomes an empty string, whereas a null date is refused by the table's row
    // for it. Code using the record has to treat "" as no date.
    EXPECT_EQ(bare.date_published, "");

    ProjectVersion with_file;
    // Row 5 is the file without "primary"; the missing flag must come out false, since
    // primary_file relies on it to choose.
    ASSERT_EQ(read_fault(cases[5].doc, with_file), std::nullopt);
    EXPECT_FALSE(with_file.files.at(0).primary);

    ProjectVersion with_deps;
    ASSERT_EQ(read_fault(cases[8].doc, with_deps), std::nullopt);
    // The first dependency leaves out both ids and the second has a null version_id. Absent and
    // null give the same nullopt, so the record cannot tell which one was sent.
    EXPECT_EQ(with_deps.dependencies.at(0).project_id, std::nullopt);
    EXPECT_EQ(with_deps.dependencies.at(0).version_id, std::nullopt);
    EXPECT_EQ(with_deps.dependencies.at(1).project_id, "q");
    EXPECT_EQ(with_deps.dependencies.at(1).version_id, std::nullopt);
}

TEST(ModrinthRecordsTest, OneBadVersionFailsTheWholeList) {
    std::vector<ProjectVersion> list;
    // The first element is complete and the second lacks version_type. One bad element makes the
    // read of the vector fail, rather than yielding a list with that entry dropped.
    auto fault = read_fault(R"([{"id":"v","project_id":"p","name":"n","version_number":"1","version_type":"r"},
                                {"id":"w","project_id":"p","name":"n","version_number":"2"}])",
                            list);
    ASSERT_TRUE(fault.has_value());
    EXPECT_NE(fault->find("version_type"), std::string::npos) << *fault;
}

TEST(ModrinthRecordsTest, SearchPagesAndHits) {
    // The total is an unsigned 32-bit number: 4294967295 is 2^32 - 1 and reads, one more is
    // refused. Counts must also be written as integers, so 12.0 fails although its value is whole.
    // Row 0 is read again below by index.
    const DocCase cases[] = {
        {"a hit with a null icon and members the record does not name",
         R"({"hits":[{"project_id":"p","slug":"s","title":"t","icon_url":null,"color":123,"gallery":[],"x":{"y":null}}],
             "total_hits":1,"offset":0,"limit":24})", nullptr},
        {"a hit whose description is null",
         R"({"hits":[{"project_id":"p","slug":"s","title":"t","description":null}],"total_hits":1,"offset":0})",
         "expected a string"},
        {"no total_hits", R"({"hits":[],"offset":0})", "missing field `total_hits`"},
        {"total_hits beyond 32 bits", R"({"hits":[],"total_hits":4294967296,"offset":0})", "expected u32"},
        {"total_hits at the 32-bit limit", R"({"hits":[],"total_hits":4294967295,"offset":0})", nullptr},
        {"downloads written with a fraction",
         R"({"hits":[{"project_id":"p","slug":"s","title":"t","downloads":12.0}],"total_hits":1,"offset":0})", "expected u64"},
        {"negative downloads",
         R"({"hits":[{"project_id":"p","slug":"s","title":"t","downloads":-1}],"total_hits":1,"offset":0})", "expected u64"},
        {"a hit without a title", R"({"hits":[{"project_id":"p","slug":"s"}],"total_hits":1,"offset":0})",
         "missing field `title`"},
    };
    expect_reads<SearchPage>(cases);
    SearchPage page;
    ASSERT_EQ(read_fault(cases[0].doc, page), std::nullopt);
    const auto& hit = page.hits.at(0);
    EXPECT_EQ(hit.icon_url, std::nullopt);
    // The hit leaves out description, author, downloads and categories, which default to empty
    // text, zero and an empty list. An explicit null description is refused instead.
    EXPECT_EQ(hit.description, "");
    EXPECT_EQ(hit.author, "");
    EXPECT_EQ(hit.downloads, 0u);
    EXPECT_TRUE(hit.categories.empty());
}

TEST(ModrinthRecordsTest, ProjectMetadataAndTheDigestMap) {
    std::vector<ProjectMeta> metas;
    ASSERT_EQ(read_fault(R"([{"id":"a","slug":"s","title":"t","icon_url":"https://x/i.png","body":"long"},
                               {"id":"b","slug":"u","title":"v"}])",
                         metas),
              std::nullopt);
    ASSERT_EQ(metas.size(), 2u);
    EXPECT_EQ(metas[0].icon_url, "https://x/i.png");
    // The second project has neither an icon nor a description: the optional field stays nullopt,
    // while the plain string becomes empty.
    EXPECT_EQ(metas[1].icon_url, std::nullopt);
    EXPECT_EQ(metas[1].description, "");

    std::vector<ProjectMeta> bad;
    auto fault = read_fault(R"([{"id":"a","title":"t"}])", bad);
    ASSERT_TRUE(fault.has_value());
    EXPECT_NE(fault->find("missing field `slug`"), std::string::npos) << *fault;

    // The member names of this document are digests, not fixed fields, so each becomes a key of
    // the map and its value is read as a ProjectVersion.
    VersionsByHash by_hash;
    ASSERT_EQ(read_fault(R"({"aa":{"id":"v","project_id":"p","name":"n","version_number":"1","version_type":"release"}})",
                         by_hash),
              std::nullopt);
    EXPECT_EQ(by_hash.at("aa").id, "v");
}

TEST(ModrinthRecordsTest, ThePrimaryFileIsTheFirstMarkedElseTheFirst) {
    // The braces fill VersionFile by position, so reordering its fields changes what this builds.
    // Only the name and the primary flag vary between the files.
    auto file = [](const char* name, bool primary) { return VersionFile{"u", name, {"a", "b"}, 1, primary}; };
    ProjectVersion v;
    // The id is set because the error for a version without files quotes it.
    v.id = "VID";
    // Two files are marked, so b.jar winning over c.jar shows that order decides between marks,
    // and a.jar losing shows that a mark beats position.
    v.files = {file("a.jar", false), file("b.jar", true), file("c.jar", true)};
    EXPECT_EQ(primary_file(v)->filename, "b.jar");
    // With no mark at all the choice falls back to position, giving a.jar.
    v.files = {file("a.jar", false), file("b.jar", false)};
    EXPECT_EQ(primary_file(v)->filename, "a.jar");
    // An empty list has no first file to fall back on, so the result must hold an error instead of
    // a file.
    v.files.clear();
    auto none = primary_file(v);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "mods error: version VID has no file");
}

}  // namespace
}  // namespace corv::modrinth
