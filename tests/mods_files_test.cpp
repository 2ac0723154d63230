// The mods files of an instance: their exact written form, what the reader
// accepts and refuses, the player's list operations, the pending marker and
// the pack helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs/temp_name.hpp"
#include "core/mods/files.hpp"
#include "core/mods/journal.hpp"
#include "core/paths.hpp"
#include "core/test_seams.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_fixture.hpp"

namespace corv::mods {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Every test that works on an instance passes this one mode name with a data folder. Each of them
// makes its own TempDir, so nothing one test writes can be seen by another.
constexpr std::string_view kMode = "skyblock";

// The whole text is compared, so key order, two-space indent, null values, empty arrays and the
// lack of a final newline are all part of the format. Reordering fields or leaving out a default
// value fails here.
TEST(ModsFilesTest, WrittenFormIsExact) {
    PlayerMods mods;
    PlayerMod m;
    m.project = "AANobbMI";
    m.slug = "sodium";
    m.name = "Sodium";
    m.version = "v1";
    // The two flags get opposite values, so writing one under the other's key would show.
    m.enabled = false;
    m.explicit_ = true;
    mods.mods.push_back(m);
    // Only six fields were set, yet ten keys are written: description as an empty string, iconUrl
    // as null, requiredBy as an empty array and metadataChecked as false. A field at its default
    // is not left out.
    EXPECT_EQ(player_mods_text(mods), R"({
  "schema": 1,
  "mods": [
    {
      "project": "AANobbMI",
      "slug": "sodium",
      "name": "Sodium",
      "description": "",
      "iconUrl": null,
      "version": "v1",
      "enabled": false,
      "explicit": true,
      "requiredBy": [],
      "metadataChecked": false
    }
  ]
})");

    // A lock with nothing but its game and loader still writes every key: pack as null, the four
    // lists as empty arrays on one line.
    ModsLock lock;
    lock.minecraft = "1.21.1";
    lock.loader = {"fabric", "0.16.5"};
    EXPECT_EQ(mods_lock_text(lock), R"({
  "schema": 1,
  "minecraft": "1.21.1",
  "loader": {
    "kind": "fabric",
    "version": "0.16.5"
  },
  "pack": null,
  "files": [],
  "unresolved": [],
  "overrides": [],
  "keptCopies": []
})");

    // Each digest in this test is filled with a letter of its own, a to d, so one written under
    // the wrong key cannot go unnoticed. The empty name is written too, not dropped.
    lock.pack = LockPack{"P", "V", "1.0", std::string(40, 'a'), ""};
    // The three nullopt values are url, project and version, in the order they are written, and
    // each becomes null. The origin is written as a lower-case word and the size as a bare number.
    lock.files.push_back(LockFile{"mods/a.jar", std::string(40, 'b'), 7, std::nullopt, FileOrigin::Studio,
                                  std::nullopt, std::nullopt, false});
    lock.unresolved = {"X"};
    lock.overrides = std::vector<LockOverride>{{"config/a.json", std::string(40, 'c')}};
    lock.keptCopies = {LockKeptCopy{"config/a.json", "config/a.json.player", std::string(40, 'd')}};
    EXPECT_EQ(mods_lock_text(lock), R"({
  "schema": 1,
  "minecraft": "1.21.1",
  "loader": {
    "kind": "fabric",
    "version": "0.16.5"
  },
  "pack": {
    "project": "P",
    "versionId": "V",
    "versionNumber": "1.0",
    "mrpackSha1": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "name": ""
  },
  "files": [
    {
      "path": "mods/a.jar",
      "sha1": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "size": 7,
      "url": null,
      "origin": "studio",
      "project": null,
      "version": null,
      "stale": false
    }
  ],
  "unresolved": [
    "X"
  ],
  "overrides": [
    {
      "path": "config/a.json",
      "sha1": "cccccccccccccccccccccccccccccccccccccccc"
    }
  ],
  "keptCopies": [
    {
      "path": "config/a.json",
      "copy": "config/a.json.player",
      "sha1": "dddddddddddddddddddddddddddddddddddddddd"
    }
  ]
})");
}

// Each row writes its text to one file, reads it through one of the two readers, then checks the
// verdict, the error text and that the file on disk did not change.
TEST(ModsFilesTest, ReaderTable) {
    TempDir tmp;
    const auto path = tmp / "f.json";
    struct Case {
        const char* what;
        std::string text;
        bool lock;  // mods.lock.json rather than mods.json
        bool ok;
        std::string error_part;  // part of the refusal text
    };
    // Only the five required keys are given, so the accepted row built from this shows that name,
    // description, iconUrl, requiredBy and metadataChecked may be absent.
    const std::string mod = R"({"project":"p","slug":"s","version":"v","enabled":true,"explicit":false})";
    const std::string file = R"({"path":"mods/a.jar","sha1":"x","size":1,"origin":"pack"})";
    // Wraps one files entry in an otherwise valid lock, so a refusal can only come from that
    // entry.
    auto lock_with = [](const std::string& f) {
        return R"({"schema":1,"minecraft":"1.21","loader":{"kind":"fabric","version":"1"},"files":[)" + f + "]}";
    };
    // The number rows sit at the limits. 4294967296 is one more than a u32 holds, while
    // 18446744073709551615 is the largest u64 and must be accepted, which rules out a detour
    // through a double or a signed integer. 1.0 and 1e3 are refused although they are whole
    // numbers. A mod may also be an array in field order: eight values reach up to explicit and
    // the last two take defaults, while seven lack explicit and give "invalid length 7".
    const std::vector<Case> cases = {
        {"schema only", R"({"schema":1})", false, true, ""},
        {"no schema", R"({"mods":[]})", false, false, "missing field `schema`"},
        {"defaults of a mod", R"({"schema":1,"mods":[)" + mod + "]}", false, true, ""},
        {"mod without slug", R"({"schema":1,"mods":[{"project":"p","version":"v","enabled":true,"explicit":true}]})",
         false, false, "missing field `slug`"},
        {"null where not allowed", R"({"schema":1,"mods":[{"project":"p","slug":null,"version":"v","enabled":true,"explicit":true}]})",
         false, false, "invalid type"},
        {"key given twice", R"({"schema":1,"schema":1})", false, false, "duplicate field `schema`"},
        {"schema with a fraction", R"({"schema":1.0})", false, false, "expected u32"},
        {"schema too large", R"({"schema":4294967296})", false, false, "u32"},
        {"unknown keys skipped", R"({"schema":1,"future":{"a":[1]},"mods":[]})", false, true, ""},
        {"trailing content", R"({"schema":1} {})", false, false, "trailing"},
        {"positional mod", R"({"schema":1,"mods":[["p","s","n","d",null,"v",true,true]]})", false, true, ""},
        {"positional mod missing a required value", R"({"schema":1,"mods":[["p","s","n","d",null,"v",true]]})", false,
         false, "invalid length 7"},
        {"lock without pack, files, unresolved", R"({"schema":1,"minecraft":"1.21","loader":{"kind":"fabric","version":"1"}})",
         true, true, ""},
        {"origin as a one-key object", lock_with(R"({"path":"p","sha1":"x","size":1,"origin":{"player":null}})"), true,
         true, ""},
        {"origin in other letter case", lock_with(R"({"path":"p","sha1":"x","size":1,"origin":"Pack"})"), true, false,
         "expected one of `pack`, `player`, `studio`"},
        {"origin object with a value", lock_with(R"({"path":"p","sha1":"x","size":1,"origin":{"pack":1}})"), true,
         false, "null"},
        {"origin object with two keys",
         lock_with(R"({"path":"p","sha1":"x","size":1,"origin":{"pack":null,"player":null}})"), true, false,
         "invalid length 2, expected one of `pack`, `player`, `studio`"},
        {"size with an exponent", lock_with(R"({"path":"p","sha1":"x","size":1e3,"origin":"pack"})"), true, false,
         "u64"},
        {"size negative", lock_with(R"({"path":"p","sha1":"x","size":-1,"origin":"pack"})"), true, false, "u64"},
        {"largest size", lock_with(R"({"path":"p","sha1":"x","size":18446744073709551615,"origin":"pack"})"), true,
         true, ""},
        {"plain lock file", lock_with(file), true, true, ""},
        {"not JSON at all", "{\"schema\":1,x", true, false, "at line 1 column"},
    };
    for (const auto& c : cases) {
        test::write_file(path, c.text);
        std::string error;
        bool ok;
        // The two readers return different result types, so only the verdict and the message are
        // carried out of the branches.
        if (c.lock) {
            auto r = read_mods_lock(path);
            ok = r.ok();
            if (!ok) error = r.error().message();
        } else {
            auto r = read_player_mods(path);
            ok = r.ok();
            if (!ok) error = r.error().message();
        }
        // For a row that was read, the error is still the empty string made at the top of the
        // loop, so the failure text then shows only the row's name.
        EXPECT_EQ(ok, c.ok) << c.what << ": " << error;
        // Accepted rows leave error_part empty and skip these checks. For the others a fragment is
        // enough, since the full message also carries the path and the parser's own words.
        if (!c.ok) {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
            // The error names the file it comes from.
            EXPECT_TRUE(error.starts_with("invalid data: " + path.string() + " does not parse (")) << c.what << ": " << error;
        }
        // Never replaced or set aside by a read.
        EXPECT_EQ(test::read_file(path), c.text) << c.what;
        // This is the suffix set_aside_mods_lock gives a first copy. Keeping a corrupt file aside
        // is a step of its own, not a side effect of reading.
        EXPECT_FALSE(fs::exists(tmp / "f.json.broken")) << c.what;
    }
}

TEST(ModsFilesTest, ReadingAndWritingBackDropsUnknownKeysAndFillsDefaults) {
    TempDir tmp;
    const auto path = tmp / "mods.lock.json";
    // The looser forms the reader accepts, in one file: the loader as an array of kind and
    // version, the origin as a one-key object, and unknown keys both at the top and inside a files
    // entry.
    test::write_file(path, R"({"schema":3,"minecraft":"1.21","loader":["fabric","0.16"],"extra":1,
        "files":[{"path":"mods/a.jar","sha1":"x","size":1,"origin":{"pack":null},"other":true}]})");
    auto lock = read_mods_lock(path);
    ASSERT_TRUE(lock) << lock.error().message();
    // There are two layers to check: the result says the read did not fail, the optional inside it
    // says there was a file at all. Dereferencing twice without this would be undefined for a
    // missing lock.
    ASSERT_TRUE(*lock);
    EXPECT_EQ((*lock)->loader.version, "0.16");
    ASSERT_TRUE(write_mods_lock(path, **lock));
    auto text = test::read_file(path);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("other"), std::string::npos);
    // The object form of the origin was read as the same value as the plain word, so it is written
    // back as the plain word.
    EXPECT_NE(text.find(R"("origin": "pack")"), std::string::npos);
    // The schema number read from a lock is kept. The player's list behaves differently: its 7
    // comes back as 1 in ChangingThePlayersList.
    EXPECT_NE(text.find(R"("schema": 3)"), std::string::npos);
    EXPECT_FALSE(text.ends_with("\n"));
    auto again = read_mods_lock(path);
    ASSERT_TRUE(again && *again);
    // What was dropped or filled in the first time leaves nothing more to change: reading the
    // written lock and writing it again gives the same bytes.
    EXPECT_EQ(mods_lock_text(**again), text);
}

TEST(ModsFilesTest, MissingFilesAndFilesThatAreNotDataFiles) {
    TempDir tmp;
    auto data = tmp.path();
    // A missing list and a missing lock are both successes but look different. The list comes back
    // empty with schema 1, ready for use, while the lock comes back as an empty optional, so a
    // caller can tell that there is none.
    auto mods = load_player_mods(data, kMode);
    ASSERT_TRUE(mods);
    EXPECT_EQ(mods->schema, 1u);
    EXPECT_TRUE(mods->mods.empty());
    auto lock = read_mods_lock(mods_lock_path(data, kMode));
    ASSERT_TRUE(lock);
    EXPECT_FALSE(*lock);

    // A link in place of the file is not followed, and the file is left as it is.
    test::write_file(tmp / "elsewhere.json", R"({"schema":1})");
    // The folder has to be made first, because creating a symlink does not create its parent
    // folders and the loads above made none.
    fs::create_directories(instance_dir(data, kMode));
    fs::create_symlink(tmp / "elsewhere.json", player_mods_path(data, kMode));
    auto linked = load_player_mods(data, kMode);
    ASSERT_FALSE(linked);
    // The file behind the link would parse, so this refusal comes from the link itself and not
    // from its content.
    EXPECT_EQ(linked.error().code(), "invalid_data");
    EXPECT_TRUE(fs::is_symlink(player_mods_path(data, kMode)));

    // A rebuild keeps a copy of a corrupt lock, and every earlier copy; the
    // lock itself stays until the rebuilt one replaces it. Where the file
    // system refuses the lock a second link, the copy is one of its bytes; a
    // link that fails otherwise keeps nothing.
    struct Link {
        const char* what;
        int refused;  // the errno the link fails with, 0 when it is made
        bool kept;
    };
    // The errno picks the path taken. 0 makes a real second link, EPERM and EXDEV only mean that
    // linking is impossible here and fall back to copying the bytes, and EIO is a true failure
    // that is reported.
    for (const Link& c : {Link{"a second link", 0, true}, Link{"links refused", EPERM, true},
                          Link{"another mount", EXDEV, true}, Link{"a failing disk", EIO, false}}) {
        const fs::path lock = mods_lock_path(data, kMode);
        // The first name is already taken by an older copy, so the new one has to go to the next
        // free name, .broken.2.
        const fs::path first = lock.string() + ".broken", second = lock.string() + ".broken.2";
        // The copy from the previous round goes first, otherwise .broken.2 would be taken and the
        // checks below would look at an old file. In the first round there is nothing to remove,
        // which is no error.
        fs::remove(second);
        test::write_file(lock, "{");
        test::write_file(first, "older");
        // The seam runs before the link is made, and an error it returns stands in for the link
        // failing with that errno. It is scoped to the round, so the next one installs its own.
        const ScopedTestSeams seams({.before_link = [&](const fs::path& existing) -> Status {
            if (c.refused == 0) return {};
            return io_error_at_errno(existing, c.refused);
        }});
        auto kept = set_aside_mods_lock(data, kMode);
        EXPECT_EQ(kept.ok(), c.kept) << c.what;
        EXPECT_EQ(test::read_file(lock), "{") << c.what;
        EXPECT_EQ(test::read_file(first), "older") << c.what;
        if (c.kept) {
            EXPECT_EQ(test::read_file(second), "{") << c.what;
            // Equal content does not tell a link from a copy. equivalent is true only when both
            // names lead to the same file, so it must hold when the link was allowed and must not
            // hold for copied bytes.
            EXPECT_EQ(fs::equivalent(lock, second), c.refused == 0) << c.what;
        } else {
            EXPECT_EQ(kept.error().code(), "io") << c.what;
            EXPECT_FALSE(fs::exists(second)) << c.what;
        }
        // Whatever the outcome, also after the failed link, no temporary name may stay behind in
        // the instance folder.
        for (const auto& e : fs::directory_iterator(instance_dir(data, kMode)))
            EXPECT_FALSE(is_temporary(e.path().filename().native())) << c.what << ": " << e.path();
    }
}

// The sync renames over a kept copy's name: a lock may only name a copy of
// the file's own path there.
TEST(ModsFilesTest, AKeptCopyIsNamedAsACopyOfItsOwnPath) {
    // The accepted names are the path plus .player, or that plus a number. The unnumbered name
    // counts as the first, so numbers start at 2: .player.1 is refused, and so is .player.02,
    // which would be a second spelling of 2.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"config/a.json.player", true},    {"config/a.json.player.2", true}, {"config/a.json.player.17", true},
        {"config/b.json.player", false},   {"config/a.json", false},          {"config/a.json.player.1", false},
        {"config/a.json.player.02", false}, {"config/a.json.playerx", false}, {"config/a.json.player/x", false},
        {"config/a.json.player.2x", false}, {"mods/a.jar", false},            {"../config/a.json.player", false},
    };
    for (const auto& [copy, named] : cases) {
        ModsLock lock;
        // The path stays config/a.json in every row and only the copy's name varies, so
        // config/b.json.player fails for belonging to another file.
        lock.keptCopies = {LockKeptCopy{"config/a.json", copy, std::string(40, 'a')}};
        EXPECT_EQ(static_cast<bool>(check_lock_paths(lock)), named) << copy;
    }
    // Here the copy is correctly named after its path, so the refusal comes from the path leaving
    // the instance folder.
    ModsLock outside;
    outside.keptCopies = {LockKeptCopy{"../a.json", "../a.json.player", std::string(40, 'a')}};
    EXPECT_FALSE(check_lock_paths(outside));
}

TEST(ModsFilesTest, ChangingThePlayersList) {
    TempDir tmp;
    auto data = tmp.path();
    // No mods.json: refused, nothing created.
    auto missing = set_mod_enabled(data, kMode, "p", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "mods error: p is not installed");
    EXPECT_FALSE(fs::exists(player_mods_path(data, kMode)));
    // The version change goes by the same rule as the switch: with no list there is no entry to
    // change, and no file is made for it.
    EXPECT_FALSE(set_player_mod_version(data, kMode, "p", "v2"));
    EXPECT_FALSE(fs::exists(player_mods_path(data, kMode)));

    // Both entries carry the same project id and differ in slug and explicit, so the checks below
    // can tell which of them was changed.
    test::write_file(player_mods_path(data, kMode), R"({"schema":7,"mods":[
        {"project":"p","slug":"a","version":"v1","enabled":true,"explicit":false,"requiredBy":["q"],"metadataChecked":true},
        {"project":"p","slug":"b","version":"v1","enabled":true,"explicit":true}]})");
    ASSERT_TRUE(set_mod_enabled(data, kMode, "p", false));
    // The second change starts from the file the first one saved, so both must show in the reload:
    // enabled false and version v2 on the same entry.
    ASSERT_TRUE(set_player_mod_version(data, kMode, "p", "v2"));
    auto mods = load_player_mods(data, kMode);
    ASSERT_TRUE(mods);
    // The 7 in the file does not outlast the changes; the list reads back with schema 1.
    EXPECT_EQ(mods->schema, 1u);
    ASSERT_EQ(mods->mods.size(), 2u);
    EXPECT_FALSE(mods->mods[0].enabled);
    EXPECT_EQ(mods->mods[0].version, "v2");
    // Only the named field may change. The values checked here and below differ from the defaults
    // or from the other entry, so a rebuilt entry that lost them would be caught.
    EXPECT_FALSE(mods->mods[0].explicit_);
    EXPECT_EQ(mods->mods[0].requiredBy, std::vector<std::string>{"q"});
    EXPECT_TRUE(mods->mods[0].metadataChecked);
    EXPECT_TRUE(mods->mods[1].enabled);  // only the first entry of the project
    EXPECT_EQ(mods->mods[1].version, "v1");

    // The same value again still rewrites the file.
    test::write_file(player_mods_path(data, kMode), R"({"schema":1,"mods":[{"project":"p","slug":"a","version":"v","enabled":true,"explicit":true}]})");
    ASSERT_TRUE(set_mod_enabled(data, kMode, "p", true));
    // The seeded text is a single line, so a line break and indent before the mods key can only
    // come from the file having been written anew.
    EXPECT_NE(test::read_file(player_mods_path(data, kMode)).find("\n  \"mods\""), std::string::npos);

    // A corrupt list is an error and stays as it is.
    test::write_file(player_mods_path(data, kMode), "[");
    auto corrupt = set_mod_enabled(data, kMode, "p", true);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().code(), "invalid_data");
    EXPECT_EQ(test::read_file(player_mods_path(data, kMode)), "[");
}

TEST(ModsFilesTest, PendingMarker) {
    TempDir tmp;
    auto data = tmp.path();
    EXPECT_FALSE(mods_pending(data, kMode));
    ASSERT_TRUE(clear_mods_pending(data, kMode));  // missing is fine
    ASSERT_TRUE(mark_mods_pending(data, kMode));
    // Marking twice must succeed, since a further change may come while an earlier one still
    // waits.
    ASSERT_TRUE(mark_mods_pending(data, kMode));
    EXPECT_TRUE(mods_pending(data, kMode));
    // The marker carries no content; that it exists is the whole message. This is what sets it
    // apart from the lock text found under the same name further down.
    EXPECT_EQ(test::read_file(mods_pending_path(data, kMode)), "");
    ASSERT_TRUE(clear_mods_pending(data, kMode));
    EXPECT_FALSE(mods_pending(data, kMode));
    // gtest's ASSERT macros can only be used in functions returning void, so a failed read is
    // recorded with EXPECT and a default state is handed back to let the test go on.
    auto state = [&] {
        auto read = read_mods_state(data, kMode);
        EXPECT_TRUE(read) << read.error().message();
        return read ? *read : ModsState{};
    };
    EXPECT_EQ(state().state, InstanceState::Settled);

    // The lock an earlier launcher's sync wrote there while it worked towards
    // it reads as a journal taking its files away. The marker of changes made
    // while the game ran neither replaces it nor is taken for it.
    ASSERT_TRUE(mark_mods_pending(data, kMode));
    EXPECT_EQ(state().state, InstanceState::ChangesWaiting) << "an empty marker: the files are as the lock says";
    ModsLock towards;
    towards.minecraft = "1.21.1";
    towards.loader = {"fabric", "0.16.9"};
    towards.files.push_back(LockFile{"mods/a.jar", "aa", 2, "https://cdn.modrinth.com/a.jar", FileOrigin::Pack});
    towards.files.push_back(LockFile{"mods/b.jar", "ab", 2, "https://cdn.modrinth.com/b.jar", FileOrigin::Pack});
    // The lock on disk is the same one without b.jar. That file is then named only by the marker,
    // while a.jar is named by both.
    ModsLock locked = towards;
    locked.files.pop_back();
    ASSERT_TRUE(write_mods_lock(mods_lock_path(data, kMode), locked));
    test::write_file(mods_pending_path(data, kMode), mods_lock_text(towards));
    // Marking over a marker that already has content must leave the content alone. The removal
    // checked below can only be found if the lock text survived this call.
    ASSERT_TRUE(mark_mods_pending(data, kMode));
    EXPECT_TRUE(mods_pending(data, kMode));
    auto record = state();
    EXPECT_EQ(record.state, InstanceState::Applying);
    ASSERT_TRUE(record.journal);
    // The record says what to take away but not what to reach, so it has neither a lock nor
    // placements.
    EXPECT_FALSE(record.journal->lock);
    EXPECT_TRUE(record.journal->placements.empty());
    ASSERT_EQ(record.journal->removals.size(), 1u) << "a file the lock names is not the record's to take";
    EXPECT_EQ(record.journal->removals[0].path, "mods/b.jar");
    // The digest comes from the marker's entry for b.jar and limits the removal to those very
    // bytes.
    EXPECT_EQ(record.journal->removals[0].replaces, "ab");
    EXPECT_FALSE(record.journal->removals[0].tracked) << "other bytes there are the player's own";

    // A marker nobody can read, or one naming a path no sync writes, still
    // says the instance changed, in ways nobody knows.
    std::string unsafe = mods_lock_text(towards);
    // Only the ten characters of this one path are replaced, so the text still parses and the path
    // alone makes it unusable.
    unsafe.replace(unsafe.find("mods/b.jar"), 10, "../b.jar");
    for (const std::string& text : {std::string("{"), unsafe}) {
        test::write_file(mods_pending_path(data, kMode), text);
        auto unknown = state();
        EXPECT_EQ(unknown.state, InstanceState::Applying) << text;
        ASSERT_TRUE(unknown.journal) << text;
        // An unreadable marker still gives a journal, but an empty one: work is under way, yet no
        // file may be removed on its word. An unreadable journal file, further down, gives no
        // journal at all.
        EXPECT_TRUE(unknown.journal->removals.empty());
    }
    ASSERT_TRUE(clear_mods_pending(data, kMode));
    EXPECT_EQ(state().state, InstanceState::Settled);

    // A journal that does not read, or names a path outside the instance:
    // the instance is between two versions, and the reason is carried.
    for (const std::string& text : {std::string("{\"schema\":"),
                                    json::to_pretty(SyncJournal{.removals = {JournalRemoval{"../x", "ab"}}, .lock = locked})}) {
        // The marker was cleared above, so the state now comes from the journal file alone. The
        // second text is well formed and holds a valid lock; only its removal path leads outside.
        test::write_file(mods_journal_path(data, kMode), text);
        auto broken = state();
        EXPECT_EQ(broken.state, InstanceState::Applying) << text;
        EXPECT_FALSE(broken.journal);
        ASSERT_TRUE(broken.unusable) << text;
        // The reason names the file, so whoever is shown it knows which one could not be used.
        EXPECT_NE(broken.unusable->find("mods.journal.json"), std::string::npos) << *broken.unusable;
    }
}

// A journal an earlier build wrote named nothing a move or placement may
// replace, and set the player's bytes aside in a list of its own: it reads
// in this build's terms, so its completion replaces the launcher's own old
// files (those the lock on disk names) and keeps only other bytes aside.
TEST(ModsFilesTest, AJournalOfAnEarlierBuildReadsInThisBuildsTerms) {
    TempDir tmp;
    auto data = tmp.path();
    // a, b and c are the digests the lock knows for its three files. d is in none of its entries
    // and stands for any other bytes: new ones arriving, or the player's own.
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), d(40, 'd');
    ModsLock locked;
    locked.minecraft = "1.21.1";
    locked.loader = {"fabric", "0.16.9"};
    locked.files.push_back(LockFile{"mods/placed.jar", a, 1, "https://cdn.modrinth.com/p.jar", FileOrigin::Pack});
    locked.files.push_back(LockFile{"mods/gone.jar", b, 1, "https://cdn.modrinth.com/g.jar", FileOrigin::Pack});
    locked.files.push_back(LockFile{"mods/changed.jar", c, 1, "https://cdn.modrinth.com/c.jar", FileOrigin::Pack});
    // The lock has to be on disk before the state is read, because the earlier journal gives no
    // digest to replace for a placement and only a lock can supply it.
    ASSERT_TRUE(write_mods_lock(mods_lock_path(data, kMode), locked));
    // The earlier form has a setAside list, and its moves and placements carry just the digest of
    // the bytes they bring.
    const std::string earlier = R"({"schema": 1,
  "setAside": [{"path": "mods/changed.jar", "sha1": ")" + d + R"(", "tracked": true}],
  "moves": [{"from": "mods/x.jar", "to": "mods/new.jar", "sha1": ")" + d + R"("}],
  "removals": [{"path": "mods/gone.jar", "sha1": ")" + b + R"("}, {"path": "mods/untracked.jar", "sha1": ")" + d + R"("}],
  "placements": [{"staged": "file-0", "path": "mods/placed.jar", "sha1": ")" + d + R"("}],
  "lock": )" + mods_lock_text(locked) + "}";
    test::write_file(mods_journal_path(data, kMode), earlier);
    auto state = read_mods_state(data, kMode);
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_TRUE(state->journal) << state->unusable.value_or("");
    const SyncJournal& j = *state->journal;
    // The file says schema 1; the journal handed out is already converted and says 2, so code that
    // completes it needs to know one form only.
    EXPECT_EQ(j.schema, 2u);
    ASSERT_EQ(j.placements.size(), 1u);
    EXPECT_EQ(j.placements[0].replaces, a) << "the lock's own file at the placement is replaced";
    EXPECT_TRUE(j.placements[0].tracked);
    ASSERT_EQ(j.moves.size(), 1u);
    // No lock entry exists for mods/new.jar, so the move has nothing of the launcher's to replace
    // there and any bytes found are not tracked.
    EXPECT_EQ(j.moves[0].replaces, std::nullopt);
    EXPECT_FALSE(j.moves[0].tracked);
    // Two removals and one setAside entry make three, with the setAside entry first. The indexes
    // below rely on that order.
    ASSERT_EQ(j.removals.size(), 3u);
    EXPECT_EQ(j.removals[0].path, "mods/changed.jar");
    EXPECT_EQ(j.removals[0].replaces, std::nullopt) << "a keep-aside takes nothing away";
    EXPECT_TRUE(j.removals[0].tracked);
    // gone.jar is in the lock with this same digest, so the removal takes the launcher's own file
    // and counts as tracked.
    EXPECT_EQ(j.removals[1].replaces, b);
    EXPECT_TRUE(j.removals[1].tracked);
    // The removal keeps the digest the journal gave it, but no lock entry names the path.
    EXPECT_EQ(j.removals[2].replaces, d);
    EXPECT_FALSE(j.removals[2].tracked) << "other bytes there stay: the player's own";
    EXPECT_TRUE(j.earlierCopies.empty());
}

TEST(ModsFilesTest, PlayerModEntryAndProjectIds) {
    struct Case {
        std::string name, suffix, path, error;
    };
    // One trailing .jar is taken off the name before the suffix is added, so a.jar.jar gives a.jar
    // and a.zip gives a.zip.jar. Two dots alone become the ordinary file name "...jar". The
    // refusals come from two checks: slashes and backslashes fail as a file name, a colon only
    // once mods/ has been put in front.
    const std::vector<Case> cases = {
        {"x.jar", ".jar.disabled", "mods/x.jar.disabled", ""},
        {"x", ".jar", "mods/x.jar", ""},
        {"a.jar.jar", ".jar", "mods/a.jar", ""},
        {"a.zip", ".jar", "mods/a.zip.jar", ""},
        {"../x.jar", ".jar", "", "mods error: unsafe mod filename: ../x.jar"},
        {"a\\b.jar", ".jar", "", "mods error: unsafe mod filename: a\\b.jar"},
        {"c:x.jar", ".jar", "", "invalid data: unsafe path in modpack: mods/c:x.jar"},
        {"..", ".jar", "mods/...jar", ""},
    };
    for (const auto& c : cases) {
        auto r = player_mod_entry(c.name, c.suffix);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, c.path);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }

    // The id is the path segment after /data/ on this host, made of letters and digits and at most
    // 32 characters long: 32 pass, 33 do not. Nothing needs to follow it, but it may not be empty.
    const std::vector<std::pair<std::string, std::optional<std::string>>> urls = {
        {"https://cdn.modrinth.com/data/AANobbMI/versions/x/sodium.jar", "AANobbMI"},
        {"https://cdn.modrinth.com/data/AANobbMI", "AANobbMI"},
        {"https://cdn.modrinth.com/data//versions", std::nullopt},
        {"https://cdn.modrinth.com/data/" + std::string(33, 'a') + "/v", std::nullopt},
        {"https://cdn.modrinth.com/data/" + std::string(32, 'a') + "/v", std::string(32, 'a')},
        {"https://cdn.modrinth.com/data/a-b/v", std::nullopt},
        {"https://cdn.modrinth.com/data/a_b/v", std::nullopt},
        {"https://github.com/x/y.jar", std::nullopt},
    };
    for (const auto& [url, id] : urls) EXPECT_EQ(project_id_from_url(url), id) << url;
}

TEST(ModsFilesTest, PackProjectIdsFromTheLockOrTheCachedPack) {
    TempDir tmp;
    auto data = tmp.path();
    // With no lock there is no pack, which gives an empty set and no error.
    auto ids = pack_project_ids(data, kMode);
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());

    // Pack files with projects: those, and the cached pack is never opened
    // (the one named here would not read).
    const std::string sha = std::string(40, 'c');
    test::write_file(mrpack_cache_path(data, sha), "not a zip");
    // Both files name a project but only a.jar has the origin pack, so BBB, a mod of the player's,
    // must not turn up in the result.
    test::write_file(mods_lock_path(data, kMode),
                     R"({"schema":1,"minecraft":"1.21","loader":{"kind":"fabric","version":"1"},
                     "pack":{"project":"P","versionId":"V","versionNumber":"1","mrpackSha1":")" + sha + R"("},
                     "files":[{"path":"mods/a.jar","sha1":"x","size":1,"origin":"pack","project":"AAA"},
                              {"path":"mods/b.jar","sha1":"x","size":1,"origin":"player","project":"BBB"}]})");
    ids = pack_project_ids(data, kMode);
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, std::set<std::string>{"AAA"});

    // No project on the pack files: the cached pack is read.
    test::write_file(mods_lock_path(data, kMode),
                     R"({"schema":1,"minecraft":"1.21","loader":{"kind":"fabric","version":"1"},
                     "pack":{"project":"P","versionId":"V","versionNumber":"1","mrpackSha1":")" + sha + R"("}})");
    ids = pack_project_ids(data, kMode);
    ASSERT_FALSE(ids);
    // The same unreadable pack that did no harm above now makes the call fail, which shows it was
    // really opened this time.
    EXPECT_EQ(ids.error().code(), "mods");
    // A cached copy that is gone is treated differently from one that is broken: the result is
    // empty, not an error.
    fs::remove(mrpack_cache_path(data, sha));
    ids = pack_project_ids(data, kMode);
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());
    // With no name in the lock and no cached pack the name is empty, and the caller has to cope
    // with that. A name recorded in the lock is used as it is, as the next call shows.
    auto name = pack_display_name(data, LockPack{"P", "V", "1", sha, ""});
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "");
    name = pack_display_name(data, LockPack{"P", "V", "1", sha, "Corvath Pack"});
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "Corvath Pack");

    // Only a digest names a cached copy: a lock edited to lead elsewhere
    // finds nothing there, even where a readable pack lies.
    const std::string index = R"({"name":"Elsewhere","versionId":"1"})";
    test::write_zip(mrpack_cache_path(data, sha), {{"modrinth.index.json", index}});
    // Placed one folder above the cache, where a digest of ../x would lead if it were simply
    // joined into the path.
    test::write_zip(modrinth_cache_dir(data).parent_path() / "x.mrpack", {{"modrinth.index.json", index}});
    // Only the first digest has 40 characters. The others, at 4, 39 and 41, must give an empty
    // name without an error, although a readable pack is there for the first and for ../x.
    for (const auto& [digest, want] : std::vector<std::pair<std::string, std::string>>{
             {sha, "Elsewhere"}, {"../x", ""}, {sha.substr(1), ""}, {sha + "c", ""}}) {
        name = pack_display_name(data, LockPack{"P", "V", "1", digest, ""});
        ASSERT_TRUE(name) << digest << ": " << name.error().message();
        EXPECT_EQ(*name, want) << digest;
    }
}

}  // namespace
}  // namespace corv::mods
