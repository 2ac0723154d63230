// Modpack archives: the index, the safe-path rule and the override
// extraction, on archives made at test time, including hostile ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mods/modpack.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_fixture.hpp"

namespace corv::mods {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::ZipEntry;

// The two files differ on purpose: the first carries `env` and `fileSize`, the second has a null
// `env` and no `fileSize`, so one document shows a present, a null and an absent field.
const std::string kIndex = R"({"formatVersion":1,"game":"minecraft","name":"Corvath","versionId":"1.2.0",
  "dependencies":{"minecraft":"1.21.1","fabric-loader":"0.16.5"},
  "files":[{"path":"mods/a.jar","hashes":{"sha1":"aa","sha512":"bb"},"env":{"client":"required","server":"required"},
            "downloads":["https://cdn.modrinth.com/data/AAAA/versions/1/a.jar"],"fileSize":3},
           {"path":"mods/b.jar","hashes":{"sha1":"cc","sha512":"dd"},"env":null,"downloads":[]}]})";

// Each row pairs an entry's path with its cleaned form, or nullopt for a refusal. Backslashes turn
// into slashes and empty or `.` segments drop out, so `mods//a.jar` gives `mods/a.jar`; a `..`
// segment refuses the path even where it would stay inside, as in `config/../x`.
TEST(ModpackTest, SafePathTable) {
    // The row with a NUL passes its length, 12, because a string built from the bare literal would
    // end at the NUL and test `mods/a` instead. The launcher's names are not matched as bare
    // prefixes: `mods.json.broken.2` is refused, `mods.json5` passes.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a\\b/c.txt", "a/b/c.txt"},
        {"./config/x.json", "config/x.json"},
        {"mods//a.jar", "mods/a.jar"},
        {"config/../x", std::nullopt},
        {"../x", std::nullopt},
        {"..\\x", std::nullopt},
        {"/etc/x", std::nullopt},
        {"\\etc\\x", std::nullopt},
        {"C:/x", std::nullopt},
        {"mods/a:b.jar", std::nullopt},
        {"mods/", std::nullopt},
        {"mods\\", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"./.", std::nullopt},
        {std::string("mods/a\0b.jar", 12), std::nullopt},
        {"mods/a\nb.jar", std::nullopt},
        {"résumé/ü.txt", "résumé/ü.txt"},
        {"...", "..."},
        // The launcher's own files at the instance root, in every form their
        // writers give them, are never a pack's; the same names deeper are.
        {"mods.lock.json", std::nullopt},
        {"./mods.lock.json", std::nullopt},
        {"mods.json", std::nullopt},
        {".\\instance.json", std::nullopt},
        {"mods.pending", std::nullopt},
        {"mods.lock.json.broken", std::nullopt},
        {"mods.json.broken.2", std::nullopt},
        {"instance.json.4242-7.part", std::nullopt},
        {"mods.pending.123-0.part", std::nullopt},
        {"config/mods.json", "config/mods.json"},
        {"mods/mods.lock.json", "mods/mods.lock.json"},
        {"mods.json5", "mods.json5"},
        {"instance.jsonc", "instance.jsonc"},
        {"mods.json5/x", "mods.json5/x"},
        // Nor anything below such a name, whatever the separator or the case:
        // a folder there would stand in the file's place.
        {"mods.json/x", std::nullopt},
        {"./mods.lock.json/x", std::nullopt},
        {"mods.json\\x", std::nullopt},
        {"mods.json./x", std::nullopt},
        {"instance.json.broken/a/b", std::nullopt},
        // The sync's staging folder is the launcher's too.
        {"mods.staging/file-0", std::nullopt},
        {"MODS.STAGING", std::nullopt},
        {"mods/mods.staging", "mods/mods.staging"},
        {"MODS.JSON", std::nullopt},
        {"Mods.json", std::nullopt},
        {"Mods.Pending/x", std::nullopt},
        {"mods/Mods.Pending/x", "mods/Mods.Pending/x"},
        {"mods.journal.json", std::nullopt},
        // An archive entry's name is bytes: as text, each ill-formed sequence
        // is one U+FFFD, and the separators around it stay.
        {"config/\xFF\xFEname.txt", "config/\uFFFD\uFFFDname.txt"},
        {"\xE2\x82/x\xC3", "\uFFFD/x\uFFFD"},
        {"\xC3\\..\\a", std::nullopt},
        {"mods.json\xFF", "mods.json\uFFFD"},
        {"config/caf\xC3\xA9.txt", "config/caf\xC3\xA9.txt"},
    };
    for (const auto& [text, want] : cases) {
        auto r = check_modpack_path(text);
        // ASSERT rather than EXPECT: the next line reads the value, which is there only after a
        // success, so a wrong verdict ends the test at its first bad row.
        if (want) {
            ASSERT_TRUE(r) << text << ": " << r.error().message();
            EXPECT_EQ(*r, *want);
        } else {
            ASSERT_FALSE(r) << text;
            EXPECT_EQ(r.error().code(), "invalid_data");
            // The refusal quotes the text as it came in, not a cleaned form: for `.\instance.json`
            // the dot and the backslash are still in the message.
            EXPECT_EQ(r.error().text(), "unsafe path in modpack: " + text);
        }
    }
}

TEST(ModpackTest, ReadsTheIndex) {
    TempDir tmp;
    auto pack = tmp / "p.mrpack";
    // The index stands second in the archive, so it has to be found by name and not by position.
    test::write_zip(pack, {{"overrides/options.txt", "x"}, {"modrinth.index.json", kIndex}});
    auto index = read_mrpack_index(pack);
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->name, "Corvath");
    EXPECT_EQ(index->versionId, "1.2.0");
    EXPECT_EQ(index->dependencies.at("fabric-loader"), "0.16.5");
    ASSERT_EQ(index->files.size(), 2u);
    EXPECT_EQ(index->files[0].env->client, "required");
    EXPECT_EQ(index->files[0].fileSize, 3u);
    // A null `env` and a `fileSize` that is not there both read as no value, not as an error or a
    // zero.
    EXPECT_FALSE(index->files[1].env);
    EXPECT_FALSE(index->files[1].fileSize);

    struct Bad {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string code;
        std::string part;
    };
    // Spaces before a JSON value are legal, so these 2050 bytes are no syntax error; with the
    // limit of 1024 set below, the size is what must refuse them.
    std::string oversized(2048, ' ');
    oversized.append("{}");
    // An archive without the index gives code `mods`; an index that is there but too large,
    // malformed or short of a required field gives `invalid_data`. The name is matched with its
    // case, so `Modrinth.index.json` counts as no index. `files` may be left out, as the bare
    // index further down shows, but null is refused.
    const std::vector<Bad> bad = {
        {"no index", {{"overrides/x", "1"}}, "mods", "modpack has no index: "},
        {"index in another case", {{"Modrinth.index.json", kIndex}}, "mods", "modpack has no index: "},
        {"no name", {{"modrinth.index.json", R"({"versionId":"1"})"}}, "invalid_data", "missing field `name`"},
        {"files null", {{"modrinth.index.json", R"({"name":"n","versionId":"1","files":null})"}}, "invalid_data",
         "invalid type"},
        {"no sha512", {{"modrinth.index.json",
                        R"({"name":"n","versionId":"1","files":[{"path":"a","hashes":{"sha1":"x"},"downloads":[]}]})"}},
         "invalid_data", "missing field `sha512`"},
        {"oversized index", {{"modrinth.index.json", oversized}}, "invalid_data", "more than 1024"},
        {"not JSON", {{"modrinth.index.json", "{x"}}, "invalid_data",
         "modrinth.index.json in " + pack.string() + " does not parse (key must be a string at line 1 column 2)"},
    };
    ModpackLimits small;
    small.index = 1024;
    for (const auto& b : bad) {
        test::write_zip(pack, b.entries);
        auto r = read_mrpack_index(pack, small);
        ASSERT_FALSE(r) << b.what;
        EXPECT_EQ(r.error().code(), b.code) << b.what << ": " << r.error().message();
        EXPECT_NE(r.error().message().find(b.part), std::string::npos) << b.what << ": " << r.error().message();
    }
    // An index without files and dependencies reads as empty lists.
    test::write_zip(pack, {{"modrinth.index.json", R"({"name":"n","versionId":"1"})"}});
    auto bare = read_mrpack_index(pack);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->files.empty() && bare->dependencies.empty());

    // A file that exists but is no archive and a file that is not there are told apart: the first
    // is reported as an unreadable modpack, the second with code `io`.
    test::write_file(pack, "not a zip at all");
    auto garbage = read_mrpack_index(pack);
    ASSERT_FALSE(garbage);
    EXPECT_NE(garbage.error().message().find("is not a readable modpack"), std::string::npos);
    auto missing = read_mrpack_index(tmp / "none.mrpack");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "io");
}

// Client overrides win by their prefix, not by their place in the archive: the client entry stands
// first here, and its text must still be what is left in `options.txt`.
TEST(ModpackTest, ExtractsOverridesThenClientOverrides) {
    TempDir tmp;
    auto pack = tmp / "p.mrpack";
    auto instance = tmp / "instance";
    test::write_zip(pack, {{"client-overrides/options.txt", "client"},
                           {"overrides/", ""},
                           {"overrides/config/", ""},
                           {"overrides/options.txt", "common"},
                           {"overrides/config\\mod\\a.json", "{}"},
                           {"overrides/config/\xFF\xFEname.txt", "raw"},
                           {"server-overrides/server.txt", "no"},
                           {"modrinth.index.json", kIndex},
                           {"overrides.txt", "no"}});
    auto n = extract_mrpack_overrides(pack, instance);
    ASSERT_TRUE(n) << n.error().message();
    // Counts entries written, not distinct files: `options.txt` twice, `a.json` and the raw-named
    // file make 4, although three files result. Folder entries, the server overrides, the index
    // and `overrides.txt`, which lacks the slash of the prefix, add nothing.
    EXPECT_EQ(*n, 4u);
    EXPECT_EQ(test::read_file(instance / "options.txt"), "client");
    EXPECT_EQ(test::read_file(instance / "config" / "mod" / "a.json"), "{}");
    EXPECT_EQ(test::read_file(instance / "config" / "\uFFFD\uFFFDname.txt"), "raw");
    EXPECT_FALSE(fs::exists(instance / "server.txt"));
    for (const auto& e : fs::recursive_directory_iterator(instance))
        EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();

    // An archive with folder entries alone is a success with a count of 0, not an error.
    test::write_zip(pack, {{"overrides/", ""}, {"overrides/a/", ""}});
    auto none = extract_mrpack_overrides(pack, tmp / "empty");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
}

// Whatever the archive holds, nothing is written outside the instance.
TEST(ModpackTest, HostileArchivesWriteNothingOutside) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string part;  // of the refusal; empty: the extraction succeeds
    };
    // The path is judged after its prefix is removed: `overrides//tmp/escaped.txt` leaves
    // `/tmp/escaped.txt`, which is absolute. The two 800-byte entries each pass the entry limit of
    // 1024 but add up to 1600, over the 1200 for all. The last two rows put good entries first, so
    // code that wrote while still checking would leave files behind and fail the test.
    const std::vector<Case> cases = {
        {"parent folder", {{"overrides/../escaped.txt", "x"}}, "unsafe path in modpack: ../escaped.txt"},
        {"parent folder by backslash", {{"overrides/..\\escaped.txt", "x"}}, "unsafe path in modpack"},
        {"absolute after the prefix", {{"overrides//tmp/escaped.txt", "x"}}, "unsafe path in modpack: /tmp/escaped.txt"},
        {"drive letter", {{"client-overrides/C:/escaped.txt", "x"}}, "unsafe path in modpack"},
        {"link entry", {{"overrides/config", "../../outside", true}}, "is a symbolic link"},
        {"oversized entry", {{"overrides/big.bin", std::string(4096, 'z')}}, "more than 1024"},
        {"overrides together too large", {{"overrides/a", std::string(800, 'a')}, {"overrides/b", std::string(800, 'b')}},
         "more than 1200"},
        {"the launcher's lock", {{"overrides/mods.lock.json", "{}"}}, "unsafe path in modpack: mods.lock.json"},
        {"the player's mods list", {{"client-overrides/mods.json", "{}"}}, "unsafe path in modpack: mods.json"},
        {"the instance record", {{"overrides/instance.json", "{}"}}, "unsafe path in modpack: instance.json"},
        {"below the lock", {{"overrides/mods.lock.json/x", "{}"}}, "unsafe path in modpack: mods.lock.json/x"},
        {"below the marker, in another case", {{"client-overrides/Mods.Pending\\x", "{}"}},
         "unsafe path in modpack: Mods.Pending\\x"},
        {"good files, then an unsafe one", {{"overrides/config/a.json", "{}"}, {"overrides/../escaped.txt", "x"}},
         "unsafe path in modpack: ../escaped.txt"},
        {"good files, then client files, then a link",
         {{"overrides/config/a.json", "{}"}, {"client-overrides/b.txt", "b"}, {"client-overrides/c", "/etc", true}},
         "is a symbolic link"},
    };
    ModpackLimits small;
    small.entry = 1024;
    small.overrides = 1200;
    for (const auto& c : cases) {
        TempDir tmp;
        auto pack = tmp / "p.mrpack";
        // The instance sits two levels down so that an escape lands where the test can look:
        // `../escaped.txt` would reach `a/escaped.txt`, and the link target `../../outside`, taken
        // from the instance, would reach `outside` in the temporary folder.
        auto instance = tmp / "a" / "instance";
        test::write_zip(pack, c.entries);
        auto checked = check_mrpack_overrides(pack, small);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_NE(checked.error().message().find(c.part), std::string::npos) << c.what << ": " << checked.error().message();
        // Extraction gets the same pack and limits and must give the same refusal itself, whether
        // or not a caller ran the check first.
        auto r = extract_mrpack_overrides(pack, instance, small);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().message().find(c.part), std::string::npos) << c.what << ": " << r.error().message();
        // Every entry is checked before the first one is written.
        EXPECT_FALSE(fs::exists(instance)) << c.what;
        EXPECT_FALSE(fs::exists(tmp / "a" / "escaped.txt")) << c.what;
        EXPECT_FALSE(fs::exists(tmp / "escaped.txt")) << c.what;
        // This path lies outside the temporary folder, so a file of that name already on the
        // machine fails the test too.
        EXPECT_FALSE(fs::exists("/tmp/escaped.txt")) << c.what;
        EXPECT_FALSE(fs::exists(tmp / "outside")) << c.what;
    }
}

// The check reads every override entry to its end: damaged data anywhere
// refuses the pack, naming the entry and the pack file, before the first
// file is written.
TEST(ModpackTest, TheCheckReadsEveryOverrideEntryWhole) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string part;  // of the refusal; empty: the check passes
    };
    const std::string config(3000, 'c');  // compressed, so its CRC is checked as it is inflated
    // The fourth value of an entry marks a damaged CRC; the third, false here, is the link flag
    // used in the hostile table. In the first row the jar is whole and the entry after it is
    // damaged, so a check that stopped after one good entry would pass the pack. Entries under
    // `server-overrides/` are not extracted, so damage there must not refuse it.
    const std::vector<Case> cases = {
        {"a jar, then an entry with a bad CRC",
         {{"overrides/mods/evil.jar", "evil"}, {"overrides/config/b.json", config, false, true}},
         " is not a readable modpack: entry overrides/config/b.json: CRC error"},
        {"a bad CRC in the client overrides",
         {{"overrides/options.txt", "x"}, {"client-overrides/options.txt", "client", false, true}},
         " is not a readable modpack: entry client-overrides/options.txt: CRC error"},
        {"a bad CRC outside the overrides is not theirs",
         {{"overrides/options.txt", "x"}, {"server-overrides/s.txt", "s", false, true}}, ""},
        {"good entries", {{"overrides/mods/a.jar", "a"}, {"overrides/config/b.json", config}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        auto pack = tmp / "p.mrpack";
        test::write_zip(pack, c.entries);
        auto checked = check_mrpack_overrides(pack);
        if (c.part.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code(), "mods");
        // The whole text is compared: the pack's path first, then the entry's full name with its
        // prefix, then the cause.
        EXPECT_EQ(checked.error().text(), pack.string() + c.part);
    }
}

TEST(ModpackTest, LinksPlantedInTheInstanceAreNeverFollowed) {
    TempDir tmp;
    auto pack = tmp / "p.mrpack";
    auto instance = tmp / "instance";
    auto outside = tmp / "outside";
    fs::create_directories(instance);
    fs::create_directories(outside);
    test::write_file(outside / "options.txt", "theirs");
    // A folder link: the write under it is refused.
    fs::create_directory_symlink(outside, instance / "config");
    test::write_zip(pack, {{"overrides/config/x.json", "{}"}});
    auto r = extract_mrpack_overrides(pack, instance);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "invalid_data");
    // Followed through the link, `config/x.json` would have become `outside/x.json`.
    EXPECT_FALSE(fs::exists(outside / "x.json"));

    // A file link: replaced by the file, what it named is untouched.
    fs::create_symlink(outside / "options.txt", instance / "options.txt");
    test::write_zip(pack, {{"overrides/options.txt", "ours"}});
    // The folder link is still in the instance at this point. It does not refuse this extraction,
    // because the new pack writes nothing under `config`.
    ASSERT_TRUE(extract_mrpack_overrides(pack, instance));
    // is_symlink looks at the link itself. The read on the next line would follow a link, so it
    // cannot show alone that a real file took its place.
    EXPECT_FALSE(fs::is_symlink(instance / "options.txt"));
    EXPECT_EQ(test::read_file(instance / "options.txt"), "ours");
    EXPECT_EQ(test::read_file(outside / "options.txt"), "theirs");
}

// The archive format cannot carry a NUL in a name: the reader turns it into
// a space, so such an entry lands under an ordinary name inside the instance.
TEST(ModpackTest, ANulInAnEntryNameStaysInside) {
    TempDir tmp;
    auto pack = tmp / "p.mrpack";
    // `X` holds the place of the NUL. It is swapped after the archive is made, which keeps the
    // length of the name and so the offsets in the file.
    test::write_zip(pack, {{"overrides/aXb.txt", "x"}});
    auto bytes = test::read_file(pack);
    // A zip archive stores an entry's name twice, in the local header and in the central
    // directory, so each match is patched. Searching again from the same position cannot loop:
    // once its middle byte is NUL, that place no longer matches.
    for (std::size_t at = bytes.find("aXb"); at != std::string::npos; at = bytes.find("aXb", at)) bytes[at + 1] = '\0';
    test::write_file(pack, bytes);
    auto instance = tmp / "instance";
    auto r = extract_mrpack_overrides(pack, instance);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(instance)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a b.txt"});
}

}  // namespace
}  // namespace corv::mods
