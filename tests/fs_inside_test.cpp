// Whether a path stays inside a folder: as written, and as the folders on
// disk resolve it (links included).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/inside.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

TEST(Containment, LexicalFormReadsThePathAsWritten) {
    struct Row {
        const char* root;
        const char* path;
        bool inside;
    };
    for (const auto& row : std::vector<Row>{
             {"/data/libs", "/data/libs/a.jar", true},
             {"/data/libs", "/data/libs/org/x/a.jar", true},
             {"/data/libs/", "/data/libs/a.jar", true},
             {"/data/./libs", "/data/libs/a.jar", true},
             {"/data/libs", "/data/libs//a.jar", true},
             {"/data/libs", "/data/libs/a/../b.jar", true},
             {"/data/libs", "/data/libs/a/./b.jar", true},
             {"libs", "libs/a.jar", true},
             {"/", "/etc", true},
             {"/data/libs", "/data/libs", false},        // the root itself
             {"/data/libs", "/data/libs/", false},
             {"/data/libs", "/data/libs/a/..", false},   // folds back to the root
             {"/data/libs", "/data/libs/../x", false},
             {"/data/libs", "/data/libs/a/../../x", false},
             {"/data/libs", "/data/libsx/a.jar", false},  // a sibling that shares the prefix
             {"/data/libs", "/data", false},
             {"/data/libs", "data/libs/a.jar", false},    // relative against absolute
             {"libs", "/libs/a.jar", false},
             {"", "/a", false},
             {"/a", "", false},
         }) {
        SCOPED_TRACE(fmt::format("{} / {}", row.root, row.path));
        EXPECT_EQ(lies_within(row.root, row.path), row.inside);
    }
}

TEST(Containment, RelativeFormFollowsTheDepthOfTheWalk) {
    struct Row {
        const char* base;
        const char* path;
        bool contained;
    };
    for (const auto& row : std::vector<Row>{
             {"", "bin/../java", true},
             {"", "../java", false},
             {"", "/usr/bin/java", false},
             {"", "", true},
             {"lib/a", "../../c", true},
             {"lib/a", "../../../c", false},
             {"x/..", "../z", false},
             {"", "./a/./b/..", true},
         }) {
        SCOPED_TRACE(fmt::format("{} + {}", row.base, row.path));
        EXPECT_EQ(is_contained_path(row.base, row.path), row.contained);
    }
}

// root/a/b a folder, root/back a link to root/a, root/out a link to a folder
// beside the root, root/up a relative link to the root's parent.
TEST(Containment, PhysicalFormFollowsTheLinksOnDisk) {
    test::TempDir tmp("corv-inside");
    const fs::path base = fs::canonical(tmp.path());
    const fs::path root = base / "root";
    fs::create_directories(root / "a/b");
    fs::create_directories(base / "elsewhere");
    fs::create_directory_symlink(root / "a", root / "back");
    fs::create_directory_symlink(base / "elsewhere", root / "out");
    fs::create_directory_symlink("..", root / "up");

    struct Row {
        fs::path root;
        fs::path path;
        bool inside;
    };
    for (const auto& row : std::vector<Row>{
             {root, root, true},
             {root, root / "a/b", true},
             {root, root / "a/b/", true},
             {root, root / "not/yet/there", true},  // the missing part as written
             {root, root / "back/b", true},
             {root, root / "a/../back", true},
             {root / "new/", root / "new", true},   // a root that does not exist yet, spelt with its slash
             {root / "new/", root / "new/x", true},
             {root, root / "out", false},
             {root, root / "out/x", false},
             {root, root / "up/elsewhere", false},
             {root, root / "a/../..", false},
             {root, base / "rootx", false},
         }) {
        SCOPED_TRACE(fmt::format("{} / {}", row.root.native(), row.path.native()));
        auto inside = physically_within(row.root, row.path);
        ASSERT_TRUE(inside) << inside.error().message();
        EXPECT_EQ(*inside, row.inside);
    }
}

// A rename that never replaces: the player's file set aside goes to a free
// name only. A failed rename names the place asked for, not the source.
TEST(FileWorkInside, RenamesThatNeverReplaceAndTheirErrors) {
    struct Case {
        const char* what;
        std::string at_destination;  // "": nothing there; "/": a folder holding a file; else a file's content
        bool moved;
    };
    const std::vector<Case> cases = {
        {"a free name", "", true},
        {"a taken name", "theirs", false},
        {"a folder in the way", "/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir tmp;
        const fs::path root = tmp.path();
        test::write_file(root / "mods/a.jar", "mine");
        if (c.at_destination == "/") test::write_file(root / "kept/a.jar/inside", "x");
        else if (!c.at_destination.empty()) test::write_file(root / "kept/a.jar", c.at_destination);
        OpenFolders folders(root);
        auto moved = rename_inside_unless_taken(folders, "mods/a.jar", "kept/a.jar");
        ASSERT_TRUE(moved) << moved.error().message();
        EXPECT_EQ(*moved, c.moved);
        if (c.at_destination != "/") {
            EXPECT_EQ(test::read_file(root / "kept/a.jar"), c.moved ? "mine" : c.at_destination);
        }
        EXPECT_EQ(fs::exists(root / "mods/a.jar"), !c.moved);
    }

    // The staged file put in its place: a failure names the instance path.
    test::TempDir tmp;
    test::write_file(tmp.path() / "staging/file-3", "staged");
    test::write_file(tmp.path() / "instance/mods/b.jar/inside", "x");
    OpenFolders staging(tmp.path() / "staging"), instance(tmp.path() / "instance");
    auto placed = rename_between(staging, "file-3", instance, "mods/b.jar");
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().message().find((tmp.path() / "instance/mods/b.jar").string()), std::string::npos)
        << placed.error().message();
    EXPECT_EQ(placed.error().message().find("file-3"), std::string::npos) << placed.error().message();
}

// Folders held open for a run of changes: one missing at first is looked for
// again when used, one a change made is used by the next, and a link on the
// way is never followed.
TEST(FileWorkInside, OpenFoldersFindWhatAppearsAndNeverFollowALink) {
    test::TempDir tmp;
    const fs::path root = tmp.path() / "instance";
    test::write_file(tmp.path() / "staging/file-0", "staged");
    OpenFolders staging(tmp.path() / "staging"), instance(root);
    auto kind = entry_kind_inside(instance, "mods/a.jar");
    ASSERT_TRUE(kind) << kind.error().message();
    EXPECT_EQ(*kind, EntryKind::Missing);
    test::write_file(root / "mods/a.jar", "player's");
    auto digest = sha1_inside(instance, "mods/a.jar");
    ASSERT_TRUE(digest && *digest);
    EXPECT_EQ(**digest, sha1_hex("player's"));

    ASSERT_TRUE(rename_between(staging, "file-0", instance, "config/deep/b.json"));
    digest = sha1_inside(instance, "config/deep/b.json");
    ASSERT_TRUE(digest && *digest);
    EXPECT_EQ(**digest, sha1_hex("staged"));

    fs::create_directory(tmp.path() / "elsewhere");
    test::write_file(tmp.path() / "elsewhere/c.jar", "outside");
    fs::create_directory_symlink(tmp.path() / "elsewhere", root / "linked");
    kind = entry_kind_inside(instance, "linked/c.jar");
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, EntryKind::Other);
    EXPECT_FALSE(remove_inside(instance, "linked/c.jar"));
    EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere/c.jar"));

    // A folder used before and let go while many others were used, then
    // replaced by a link: walked again, the link is not followed either.
    for (int i = 0; i < 40; ++i) {
        fs::create_directories(root / fmt::format("many/{}", i));
        ASSERT_TRUE(entry_kind_inside(instance, fmt::format("many/{}/x", i)));
    }
    fs::rename(root / "mods", tmp.path() / "old-mods");
    fs::create_directory_symlink(tmp.path() / "elsewhere", root / "mods");
    kind = entry_kind_inside(instance, "mods/c.jar");
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, EntryKind::Other);
    EXPECT_FALSE(remove_inside(instance, "mods/c.jar"));
    EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere/c.jar"));
}

// The flush before a record vouches: what stands where a folder or a file
// was (a planted link, a file, a folder, nothing) holds nothing the root
// wrote and must not stop the record, or a journal could never complete; a
// root reached through a link (an instance linked onto another disk) is
// flushed like any other.
TEST(FileWorkInside, FlushesPassOverWhatTheyMustNotEnter) {
    test::TempDir tmp("corv-inside");
    const fs::path base = tmp.path();
    test::write_file(base / "root/mods/a.jar", "a");
    test::write_file(base / "root/config/deep/b.json", "b");
    test::write_file(base / "root/plain", "a file where a folder was");
    test::write_file(base / "elsewhere/x.jar", "x");
    fs::create_directory_symlink(base / "elsewhere", base / "root/linked");
    fs::create_symlink(base / "elsewhere/x.jar", base / "root/mods/link.jar");
    fs::create_directories(base / "root/mods/folder.jar");
    fs::create_directory_symlink(base / "root", base / "root-link");

    struct Row {
        const char* what;
        fs::path root;
        Written written;
        bool flushed;
    };
    for (const auto& row : std::vector<Row>{
             {"folders made and changed, shared parents", base / "root",
              {{}, {"mods/a.jar", "config/deep/b.json", "config/deep/c.json", "top.json"}}, true},
             {"nothing: the root alone", base / "root", {}, true},
             {"files and the folders that name them", base / "root", {{"mods/a.jar", "config/deep/b.json"}, {}}, true},
             {"a link, a folder or nothing where a file was", base / "root",
              {{"mods/link.jar", "mods/folder.jar", "mods/gone.jar", "linked/x.jar"}, {}}, true},
             {"a link where a folder was", base / "root", {{}, {"linked/x.jar", "linked/sub/y.jar"}}, true},
             {"a file where a folder was", base / "root", {{"plain/x.jar"}, {"plain/x.jar"}}, true},
             {"a folder since removed", base / "root", {{"gone/deeper/x.jar"}, {"gone/deeper/x.jar"}}, true},
             {"the root through a link", base / "root-link", {{"mods/a.jar"}, {"mods/a.jar"}}, true},
             {"no root", base / "missing", {{}, {"mods/a.jar"}}, false},
         }) {
        SCOPED_TRACE(row.what);
        auto flushed = sync_written(row.root, row.written);
        EXPECT_EQ(flushed.ok(), row.flushed) << (flushed ? "" : flushed.error().message());
        if (!flushed) {
            EXPECT_NE(flushed.error().message().find(row.root.string()), std::string::npos)
                << flushed.error().message();
        }
    }
}

// The flush and a run of file work hold a few descriptors at a time, however
// many folders they go through: the asset objects alone lie in 256, a pack's
// overrides in as many as it likes, and the process's descriptors are few and
// shared. In a fresh process of this test whose limit alone is lowered.
TEST(FileWorkInside, ManyFoldersAreWorkedThroughWithFewDescriptors) {
    test::TempDir tmp("corv-inside");
    const fs::path root = tmp.path() / "root";
    Written written;
    for (int i = 0; i < 300; ++i) {
        const std::string file = fmt::format("objects/{:03}/{}", i, i);
        test::write_file(root / file, "object");
        written.files.push_back(file);
        written.entries.push_back(file);
    }
    auto within_few = [&] {
        const struct rlimit few {64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) std::_Exit(2);
        auto failed = [](const CoreError& error) {
            std::fprintf(stderr, "%s\n", error.message().c_str());
            std::_Exit(1);
        };
        if (auto flushed = sync_written(root, written); !flushed) failed(flushed.error());
        // Every file moved to a folder of its own, then read there: each
        // folder is used twice, far apart, through one set of open folders.
        OpenFolders folders(root);
        for (const auto& file : written.files)
            if (auto moved = rename_inside(folders, file, "moved/" + file); !moved) failed(moved.error());
        for (const auto& file : written.files) {
            auto digest = sha1_inside(folders, "moved/" + file);
            if (!digest) failed(digest.error());
            if (*digest != sha1_hex("object")) std::_Exit(3);
        }
        std::_Exit(0);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(within_few(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corv
