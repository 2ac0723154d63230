// The mods overview of a mode from its real files: the lock (loader, pack,
// stale files), an earlier build's record in the marker, the mods folder and
// "mods.json"; the folder scan and the name shown as tables; the files that
// do not read.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/fs/temp_name.hpp"
#include "core/json/json.hpp"
#include "core/mods/api/overview.hpp"
#include "core/mods/journal.hpp"
#include "core/net/download.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::mods {
namespace {

namespace fs = std::filesystem;

// Describes one file of the lock; its path is relative to the instance, such as "mods/foo.jar",
// and no project means the file belongs to none that is known.
LockFile locked(std::string path, FileOrigin origin, std::optional<std::string> project, bool stale = false) {
    LockFile f;
    f.path = std::move(path);
    f.sha1 = "0";
    f.origin = origin;
    f.project = std::move(project);
    f.stale = stale;
    return f;
}

// The version is built from m.project because the parameter has been moved from by then. Without a
// name the entry is shown by its slug.
PlayerMod listed(std::string project, std::string slug, std::string name = "") {
    PlayerMod m;
    m.project = std::move(project);
    m.slug = std::move(slug);
    m.name = std::move(name);
    m.version = m.project + "-v1";
    return m;
}

TEST(ModsOverview, ManualNamesTable) {
    test::TempDir tmp("corv-mods-manual");
    const fs::path mods = tmp / "mods";
    // The name comes from the same helper as the launcher's own temporary files, so the scan is
    // tested against the real pattern and not against a copy of it.
    const std::string under_way = temporary_name(mods, "x.jar");
    // The names sit on both sides of each rule. "by-hand.jar.player" and "by-hand.jar.player.12"
    // are copies kept aside and get skipped, while "x.player.jar" and ".player" only resemble them
    // and are listed.
    for (const std::string& name : {std::string("b.jar"), std::string("A.jar"), under_way, std::string("x.part"),
                                   std::string("locked.jar"), std::string("notes.txt"), std::string("\xC3\xA9t\xC3\xA9.jar"),
                                   std::string("by-hand.jar.player"), std::string("by-hand.jar.player.12"),
                                   std::string("x.player.jar"), std::string(".player")})
        test::write_file(mods / name, "x");
    // A directory inside the mods folder is listed by its name like a file.
    fs::create_directories(mods / "folder");
    test::write_file(tmp / "plain-file", "x");
    struct Case {
        const char* what;
        fs::path dir;
        std::set<std::string> locked;
        std::vector<std::string> expected;
    };
    // Byte order puts "." (0x2E) before "A" (0x41), "A" before "b" (0x62), and the UTF-8 name
    // starting with 0xC3 last. Locked paths match only with their "mods/" prefix:
    // "mods/locked.jar" hides the file, while "locked.jar" and "config/b.jar" hide nothing. A
    // missing folder, or a file in its place, gives an empty list and no error.
    const std::vector<Case> cases = {
        {"byte order, whatever the kind; the launcher's writes under way, the copies kept aside and locked "
         "files left out, a player's own .part listed",
         mods,
         {"mods/locked.jar"},
         {".player", "A.jar", "b.jar", "folder", "notes.txt", "x.part", "x.player.jar", "\xC3\xA9t\xC3\xA9.jar"}},
        {"a locked path outside the folder counts for nothing", mods, {"locked.jar", "config/b.jar"},
         {".player", "A.jar", "b.jar", "folder", "locked.jar", "notes.txt", "x.part", "x.player.jar",
          "\xC3\xA9t\xC3\xA9.jar"}},
        {"no folder", tmp / "missing", {}, {}},
        {"a file where the folder should be", tmp / "plain-file", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(manual_mod_names(c.dir, c.locked), c.expected);
    }
}

TEST(ModsOverview, DisplayNameTable) {
    struct Case {
        PlayerMod mod;
        std::string expected;
    };
    // The name comes first, then the slug, and with both empty the project id, so the result here
    // is never empty.
    const std::vector<Case> cases = {
        {listed("P", "slug", "Name"), "Name"},
        {listed("P", "slug"), "slug"},
        {listed("P", "P"), "P"},
        {listed("P", ""), "P"},
    };
    for (const Case& c : cases) EXPECT_EQ(pick_display_value(c.mod), c.expected) << c.mod.slug << "/" << c.mod.name;
}

struct OverviewFiles : ::testing::Test {
    Runtime rt;
    test::TempDir tmp{"corv-mods-overview"};
    // Members are initialized in the order they are declared: the path needs the temporary
    // directory, and the target below needs the path.
    fs::path data = tmp.path();
    // The overview's files only: no request is made.
    ModsTarget target{{"", *http_client(), nullptr}, data, "mode", "1.21.4"};

    // Reading runs on the runtime and can fail; finishing takes over what was read and builds the
    // view. An error from reading is passed on as it is, so tests can check its kind.
    Result<ModsOverview> overview() {
        auto read = rt.block_on(read_overview(target));
        if (!read) return std::move(read).error();
        return finish_overview(std::move(*read));
    }
};

TEST_F(OverviewFiles, WhatTheLockTheMarkerTheFolderAndTheListSay) {
    ModsLock lock;
    lock.minecraft = "1.21.4";
    lock.loader = {"fabric", "0.16.9"};
    lock.pack = LockPack{"pack", "pv1", "1.0", "0", "Pack"};
    // Three of the pack's files end up in its count: "pack-mod.jar", "nested/mods/deep.jar" and
    // the overrides' file added below. "config/pack.txt" lies outside the mods folder and is not
    // counted. Only the leading "mods/" is removed from a path, so the inner "mods" of the nested
    // one stays.
    lock.files = {locked("mods/pack-mod.jar", FileOrigin::Pack, "PackMod"),
                  locked("mods/nested/mods/deep.jar", FileOrigin::Pack, std::nullopt),
                  locked("config/pack.txt", FileOrigin::Pack, std::nullopt),
                  locked("mods/foo.jar", FileOrigin::Player, "Foo", true)};
    // An unresolved project is reported as stale even without a file in the lock, as "Gone" shows
    // below.
    lock.unresolved = {"Gone"};
    ASSERT_TRUE(write_mods_lock(mods_lock_path(data, "mode"), lock));
    // A file the pack's overrides placed is the pack's, not the player's.
    lock.overrides = std::vector<LockOverride>{{"mods/from-overrides.jar", sha1_hex("x")}};
    ASSERT_TRUE(write_mods_lock(mods_lock_path(data, "mode"), lock));
    // An earlier launcher's sync stopped on its way to a lock that also places "new.jar".
    ModsLock towards = lock;
    // Only this record names "new.jar", not the lock itself, so its absence from the manual list
    // proves that the marker is read too.
    towards.files.push_back(locked("mods/new.jar", FileOrigin::Player, "New"));
    test::write_file(mods_pending_path(data, "mode"), mods_lock_text(towards));
    // Every file holds "x", the content whose hash the overrides entry carries. Of the six names
    // only "mine.jar" is claimed by nothing and is expected as manual; "half.jar" has a temporary
    // name.
    for (const std::string& name : {std::string("pack-mod.jar"), std::string("foo.jar"), std::string("new.jar"),
                                    std::string("mine.jar"), temporary_name(instance_mods_dir(data, "mode"), "half.jar"), std::string("from-overrides.jar")})
        test::write_file(instance_mods_dir(data, "mode") / name, "x");
    // PackMod is both the player's and the pack's, which is what sets providedByPack. The
    // installed entries keep the order of this list.
    ASSERT_TRUE(save_player_mods(data, "mode", {listed("Foo", "foo", "Foo"), listed("Gone", "gone"),
                                                listed("PackMod", "PackMod"), listed("New", "New")}));

    auto view = overview();
    ASSERT_TRUE(view) << view.error().message();
    // Comparing the whole text also fixes the key names, their order and the explicit nulls.
    // "pending" is false although a marker exists, since it holds a record.
    EXPECT_EQ(json::to_compact(*view),
              R"({"minecraft":"1.21.4","loader":"0.16.9","pack":{"name":"Pack","versionNumber":"1.0","modCount":3,"files":["pack-mod.jar","nested/mods/deep.jar","from-overrides.jar"]},)"
              R"("installed":[{"project":"Foo","slug":"foo","name":"Foo","description":"","iconUrl":null,"version":"Foo-v1","enabled":true,"explicit":true,"stale":true,"providedByPack":false},)"
              R"({"project":"Gone","slug":"gone","name":"gone","description":"","iconUrl":null,"version":"Gone-v1","enabled":true,"explicit":true,"stale":true,"providedByPack":false},)"
              R"({"project":"PackMod","slug":"PackMod","name":"PackMod","description":"","iconUrl":null,"version":"PackMod-v1","enabled":true,"explicit":true,"stale":false,"providedByPack":true},)"
              R"({"project":"New","slug":"New","name":"New","description":"","iconUrl":null,"version":"New-v1","enabled":true,"explicit":true,"stale":false,"providedByPack":false}],)"
              R"("manual":["mine.jar"],"pending":false})");

    // While an update is applied, the files it placed are not the player's.
    fs::remove(mods_pending_path(data, "mode"));
    // With the marker gone nothing names "new.jar" any more, so it has to go too or it would be
    // one more unclaimed file in the folder.
    fs::remove(instance_mods_dir(data, "mode") / "new.jar");
    SyncJournal journal;
    // The journal's lock does not list "mods/placed.jar"; only this placement can keep it out of
    // the manual list.
    journal.placements = {JournalPlacement{"file-0", "mods/placed.jar", sha1_hex("x")}};
    journal.lock = lock;
    test::write_file(mods_journal_path(data, "mode"), json::to_pretty(journal));
    test::write_file(instance_mods_dir(data, "mode") / "placed.jar", "x");
    auto applying = overview();
    ASSERT_TRUE(applying) << applying.error().message();
    EXPECT_EQ(applying->manual, (std::vector<std::string>{"mine.jar"}));
}

// "pending" tells the player that changes of theirs wait; an earlier build's
// record stands for an update they never asked for, the next launch's own
// business.
TEST_F(OverviewFiles, PendingMeansThePlayersChangesWait) {
    struct Case {
        const char* what;
        // A function and not a prepared file, because the marker must be written after the
        // previous case's marker has been removed.
        std::function<void()> marker;
        bool pending;
    };
    ModsLock towards;
    towards.minecraft = "1.21.4";
    towards.loader = {"fabric", "0.16.9"};
    towards.files = {locked("mods/new.jar", FileOrigin::Pack, "New")};
    // Only the marker left by mark_mods_pending counts as waiting changes. One with a readable
    // record and one with broken text both give false.
    const std::vector<Case> cases = {
        {"no marker", [] {}, false},
        {"a change of the player's waits", [&] { ASSERT_TRUE(mark_mods_pending(data, "mode")); }, true},
        {"an earlier build's record",
         [&] { test::write_file(mods_pending_path(data, "mode"), mods_lock_text(towards)); }, false},
        {"a marker whose record does not read",
         [&] { test::write_file(mods_pending_path(data, "mode"), "{x"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a file that does not exist is no error, so this also works in the first round.
        fs::remove(mods_pending_path(data, "mode"));
        c.marker();
        auto view = overview();
        // A marker that does not read must not fail the overview, unlike a broken lock or
        // "mods.json" in the next test.
        ASSERT_TRUE(view) << view.error().message();
        EXPECT_EQ(view->pending, c.pending);
    }
}

TEST_F(OverviewFiles, AFreshModeAndFilesThatDoNotRead) {
    auto fresh = overview();
    ASSERT_TRUE(fresh) << fresh.error().message();
    // Without a lock the Minecraft version can only come from the target; loader and pack are null
    // and the lists are empty, not absent.
    EXPECT_EQ(json::to_compact(*fresh),
              R"({"minecraft":"1.21.4","loader":null,"pack":null,"installed":[],"manual":[],"pending":false})");

    struct Case {
        const char* what;
        fs::path file;
    };
    const std::vector<Case> cases = {
        {"the lock", mods_lock_path(data, "mode")},
        {"mods.json", player_mods_path(data, "mode")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(c.file, "{not json");
        auto failed = overview();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), CoreError::Kind::InvalidData);
        // The broken file is removed so that the next case fails on its own file and not on this
        // one.
        fs::remove(c.file);
    }
}

}  // namespace
}  // namespace corv::mods
