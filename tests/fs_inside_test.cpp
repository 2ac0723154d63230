// Whether a path stays inside a folder: as written, and as the folders on
// disk resolve it (links included).
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <fmt/format.h>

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

}  // namespace
}  // namespace corv
