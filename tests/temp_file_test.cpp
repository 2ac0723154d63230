// Temporary files on a real folder: their one form of name, their lock from
// creation to rename, and the sweep that removes only those nobody holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/atomic.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/fs/temp_name.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/test_seams.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kHex = "0123456789abcdef0123456789abcdef";

TEST(TempFileTest, EveryTemporaryHasTheOneFormOfName) {
    const std::string name = temporary_name("/d", "mods.lock.json");
    EXPECT_TRUE(name.starts_with("mods.lock.json.")) << name;
    EXPECT_TRUE(is_temporary(name)) << name;
    EXPECT_EQ(temporary_target(name), "mods.lock.json");
    EXPECT_EQ(temporary_target("mods.lock.json"), "");
    EXPECT_NE(temporary_name("/d", "a.jar"), temporary_name("/d", "a.jar"));
    EXPECT_EQ(temporary_path_for("/d/a.jar").parent_path(), fs::path("/d"));

    const std::vector<std::pair<std::string, bool>> cases{
        {"a.jar." + kHex + ".part", true},
        {"." + kHex + ".part", false},                    // no target name
        {"a.jar" + kHex + ".part", false},                // no dot before the digits
        {"a.jar." + kHex.substr(1) + ".part", false},     // 31 digits
        {"a.jar.0123456789ABCDEF0123456789abcdef.part", false},
        {"a.jar." + kHex + ".tmp", false},
        {"a.jar.4242-7.part", false},
        {"a.jar.part", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(is_temporary(text), want) << text;
}

// A temporary is there, locked, from its creation; committed, it is the
// target and nothing else is left; dropped, it is gone.
TEST(TempFileTest, ATemporaryIsLockedUntilItIsRenamedOrRemoved) {
    TempDir dir;
    auto temp = TempEntry::create(dir / "file.json", 0600);
    ASSERT_TRUE(temp) << temp.error().message();
    EXPECT_TRUE(is_temporary(temp->path().filename().string()));
    int other = ::open(temp->path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "held by its writer";
    ASSERT_EQ(::write(temp->fd(), "{}", 2), 2);
    EXPECT_EQ(fs::status(temp->path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(temp->commit());
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "let go once renamed";
    ::close(other);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file.json"});
    EXPECT_EQ(test::read_file(dir / "file.json"), "{}");

    {
        auto dropped = TempEntry::create(dir / "file.json");
        ASSERT_TRUE(dropped);
        UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto folder = TempEntry::create_folder_in(parent.get(), "pack", dir / "pack");
        ASSERT_TRUE(folder);
        test::write_file(folder->path() / "inner/x.png", "x");
        EXPECT_EQ(names_in(dir.path()).size(), 3u);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file.json"});

    // A link is made in a locked folder of its own and moved out over the
    // target; the folder goes with the commit, or with the link when dropped.
    fs::create_symlink("old-target", dir / "runtime-link");
    {
        auto dropped = TempEntry::symlink("never", dir / "runtime-link");
        ASSERT_TRUE(dropped) << dropped.error().message();
    }
    auto link = TempEntry::symlink("new-target", dir / "runtime-link");
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_TRUE(is_temporary(link->path().filename().string()));
    int held = ::open(link->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_NE(::flock(held, LOCK_EX | LOCK_NB), 0) << "held by its writer";
    ::close(held);
    ASSERT_TRUE(link->commit()) << "over the old link";
    EXPECT_EQ(fs::read_symlink(dir / "runtime-link"), fs::path("new-target"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file.json", "runtime-link"}));
    fs::remove(dir / "runtime-link");

    // A commit that must not replace leaves what stands there and removes itself.
    test::write_file(dir / "kept", "theirs");
    auto late = TempEntry::create(dir / "kept");
    ASSERT_TRUE(late);
    auto refused = late->commit(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().io_source().os_errno, EEXIST);
    EXPECT_EQ(test::read_file(dir / "kept"), "theirs");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file.json", "kept"}));
}

// What a sweep removes: temporaries, files and folders, that nobody holds.
// What it leaves: a held one, a link or a FIFO of the form (and what a link
// names), and every other name.
TEST(TempFileTest, ASweepRemovesOnlyTheTemporariesNobodyHolds) {
    TempDir dir;
    const fs::path folder = dir / "mods";
    struct Left {
        std::string name;
        bool removed;
    };
    const std::vector<Left> files{
        {"a.jar." + kHex + ".part", true},
        {"mods.lock.json." + std::string(32, 'f') + ".part", true},
        {"a.jar", false},
        {"a.jar.part", false},
        {"a.jar.4242-7.part", false},
        {"a.jar." + kHex + ".tmp", false},
    };
    for (const auto& f : files) test::write_file(folder / f.name, "bytes");
    const std::string abandoned_folder = "Pack." + kHex + ".part";
    test::write_file(folder / abandoned_folder / "deep/x.png", "x");
    // What a killed replacement of a link leaves: its folder, with the link.
    const std::string abandoned_link = "java." + kHex + ".part";
    fs::create_directories(folder / abandoned_link);
    fs::create_directory_symlink(dir.path(), folder / abandoned_link / "link");
    const std::string link = "b.jar." + kHex + ".part";
    test::write_file(dir / "outside.jar", "not ours");
    fs::create_symlink(dir / "outside.jar", folder / link);
    const std::string fifo = "c.jar." + kHex + ".part";
    ASSERT_EQ(::mkfifo((folder / fifo).c_str(), 0600), 0);
    auto held = TempEntry::create(folder / "d.jar");
    ASSERT_TRUE(held);

    sweep_temporaries(folder);
    for (const auto& f : files) EXPECT_EQ(fs::exists(folder / f.name), !f.removed) << f.name;
    EXPECT_FALSE(fs::exists(folder / abandoned_folder));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / abandoned_link)));
    EXPECT_TRUE(fs::is_symlink(folder / link));
    EXPECT_EQ(test::read_file(dir / "outside.jar"), "not ours");
    EXPECT_TRUE(fs::is_fifo(folder / fifo));
    EXPECT_TRUE(fs::exists(held->path())) << "held by a writer";
    ASSERT_TRUE(held->commit());
    EXPECT_TRUE(fs::exists(folder / "d.jar"));
}

// The sweep of a folder named below a root walks no link; the one of a
// shared folder takes only the temporaries of the targets it names.
TEST(TempFileTest, SweepsBelowARootAndOfNamedTargets) {
    TempDir dir;
    const fs::path root = dir / "instance";
    const fs::path elsewhere = dir / "shared-packs";
    const std::string left = "x.zip." + kHex + ".part";
    test::write_file(root / "config/sub" / left, "left");
    test::write_file(elsewhere / left, "someone else's");
    fs::create_symlink(elsewhere, root / "resourcepacks");

    sweep_temporaries_inside(root, "resourcepacks");
    EXPECT_TRUE(fs::exists(elsewhere / left)) << "reached through a link";
    sweep_temporaries_inside(root, "config/sub");
    EXPECT_FALSE(fs::exists(root / "config/sub" / left));

    const fs::path bin = dir / "bin";
    const std::string ours = "Corvath." + kHex + ".part", previous = "Corvath.previous." + kHex + ".part",
                      theirs = "other-tool." + kHex + ".part";
    for (const auto& name : {ours, previous, theirs}) test::write_file(bin / name, "x");
    sweep_temporaries_of(bin, std::vector<std::string>{"Corvath", "Corvath.previous"});
    EXPECT_EQ(names_in(bin), std::vector<std::string>{theirs});
}

// A tree the launcher alone writes is swept at every depth, for targets no
// run names any more; a held temporary, a link out of the tree, what a held
// temporary folder holds and a staging folder kept for a later run are
// left. The run that names the kept folder's target sweeps it.
TEST(TempFileTest, ASweepOfATreeTakesEveryDepthWithoutAHeldOneOrALink) {
    TempDir dir;
    const fs::path tree = dir / "libraries";
    const fs::path elsewhere = dir / "elsewhere";
    struct Left {
        fs::path path;
        bool removed;
    };
    const std::vector<Left> planted{
        {tree / ("top.jar." + kHex + ".part"), true},
        {tree / "com/gone/1.0" / ("gone-1.0.jar." + kHex + ".part"), true},
        {tree / "a/b/c/d/e/f/g/h" / ("deep.jar." + kHex + ".part"), true},
        {tree / "com/kept/1.0/kept-1.0.jar", false},
        {elsewhere / ("theirs.jar." + kHex + ".part"), false},
        {tree / ("1.21.1.next." + kHex + ".part/1.21.1.jar"), false},
    };
    for (const auto& p : planted) test::write_file(p.path, "x");
    fs::create_directory_symlink(elsewhere, tree / "com/linked");
    auto held = TempEntry::create(tree / "com/kept/1.0/kept-1.0.jar");
    ASSERT_TRUE(held);
    UniqueFd parent(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto held_folder = TempEntry::create_folder_in(parent.get(), "pack", tree / "pack");
    ASSERT_TRUE(held_folder);
    const fs::path inside_held = held_folder->path() / ("inner.jar." + kHex + ".part");
    test::write_file(inside_held, "x");

    sweep_temporaries_below(tree);
    for (const auto& p : planted) EXPECT_EQ(fs::exists(p.path), !p.removed) << p.path;
    EXPECT_TRUE(fs::exists(held->path()));
    EXPECT_TRUE(fs::exists(inside_held)) << "a held folder is its writer's";
    EXPECT_TRUE(fs::is_symlink(tree / "com/linked"));
    sweep_temporaries_of(tree, std::vector<std::string>{"1.21.1.next"});
    EXPECT_FALSE(fs::exists(tree / ("1.21.1.next." + kHex + ".part")));
}

// A data folder removes only what carries its mark, wherever the folder
// lies: in its own real folder that another data folder links into, as
// through a link to another disk that several share. The mark does not
// depend on how the data folder's path is spelt; in its own folders outside
// the shared stores, every leftover nobody holds is its own.
TEST(TempFileTest, ASweepTakesOnlyWhatCarriesThisDataFolderMark) {
    TempDir dir;
    const fs::path a = dir / "a", b = dir / "b", c = dir / "c";
    const fs::path disk = dir / "other-disk/versions";
    fs::create_directories(a / "shared/versions/1.21.1");
    fs::create_directories(disk);
    fs::create_directories(b / "shared");
    fs::create_directories(c / "shared");
    // B links into A's real folder; C reaches A's data folder by another
    // spelling (a home folder that is a link) and links another disk.
    fs::create_directory_symlink(a / "shared/versions", b / "shared/versions");
    fs::create_directory_symlink(a, dir / "home-link");
    fs::create_directory_symlink(disk, c / "shared/versions");
    for (const auto& root : {a, b, c, dir / "home-link"}) own_data_folder(root);

    // A kill leaves a temporary unlocked: the same as one made and let go.
    const auto left_by = [](const fs::path& target) {
        const fs::path path = temporary_path_for(target);
        test::write_file(path, "half");
        return path.filename();
    };
    const fs::path versions = a / "shared/versions";
    const fs::path by_a = left_by(versions / "1.21.1.json"), by_b = left_by(b / "shared/versions/1.21.1.json");
    const fs::path by_a_deep = left_by(versions / "1.21.1/1.21.1.jar");
    const fs::path by_b_deep = left_by(b / "shared/versions/1.21.1/1.21.1.jar");
    const fs::path by_a_spelt_otherwise = left_by(dir / "home-link/shared/versions/1.21.2.json");
    const std::string legacy = "1.20.json." + kHex + ".part";  // an earlier launcher's: nobody's mark
    test::write_file(versions / legacy, "x");
    const fs::path own_legacy = a / ("config.json." + kHex + ".part");
    test::write_file(own_legacy, "x");

    // A's own real folder: B's leftovers and the unmarked one stay.
    sweep_temporaries_below(versions);
    EXPECT_FALSE(fs::exists(versions / by_a));
    EXPECT_FALSE(fs::exists(versions / "1.21.1" / by_a_deep));
    EXPECT_FALSE(fs::exists(versions / by_a_spelt_otherwise)) << "the same data folder, spelt otherwise";
    EXPECT_TRUE(fs::exists(versions / by_b)) << "the data folder linking in";
    EXPECT_TRUE(fs::exists(versions / "1.21.1" / by_b_deep));
    EXPECT_TRUE(fs::exists(versions / legacy));
    sweep_temporaries(b / "shared/versions");
    sweep_temporaries(b / "shared/versions/1.21.1");
    EXPECT_FALSE(fs::exists(versions / by_b));
    EXPECT_FALSE(fs::exists(versions / "1.21.1" / by_b_deep));
    EXPECT_TRUE(fs::exists(versions / legacy)) << "no data folder can tell it its own";

    // Outside the shared stores, the data folder's folders are its own.
    sweep_temporaries(a);
    EXPECT_FALSE(fs::exists(own_legacy));

    // Names of every kind carry the same mark, checked by the same rule.
    const fs::path through_c = c / "shared/versions";
    EXPECT_TRUE(LeftoverRule(through_c).ours(name_id_in(through_c)));
    EXPECT_FALSE(LeftoverRule(through_c).ours(name_id_in(versions)));
    EXPECT_TRUE(LeftoverRule(versions).ours(name_id_in(dir / "home-link/shared/versions")));
    EXPECT_FALSE(LeftoverRule(versions).ours(name_id_in(b / "shared/versions")));
    const std::string b_folder = temporary_path_for(b / "shared/versions/1.21.1.next").filename().native();
    fs::create_directories(versions / b_folder);
    EXPECT_FALSE(TempEntry::claim_folder(versions, b_folder)) << "the data folder linking in";
    EXPECT_TRUE(TempEntry::claim_folder(b / "shared/versions", b_folder));
}

// A temporary folder a killed run left is taken up as it stands, to be
// committed to its target: only one that is ours and that nobody holds, a
// folder and not a link to one.
TEST(TempFileTest, AKilledRunsTemporaryFolderIsClaimedOnlyWhenNobodyHoldsIt) {
    TempDir dir;
    const fs::path folder = dir / "builds";
    const fs::path left = temporary_path_for(folder / "runtime.1");  // as a kill leaves it: unlocked
    test::write_file(left / "bin/java", "x");
    auto held = TempEntry::create_folder(folder / "runtime.2");
    ASSERT_TRUE(held);
    test::write_file(dir / "outside/bin/java", "theirs");
    const std::string linked = "runtime.3." + kHex + ".part", file = "runtime.4." + kHex + ".part";
    fs::create_directory_symlink(dir / "outside", folder / linked);
    test::write_file(folder / file, "a file");
    const std::vector<std::pair<std::string, std::string>> refused{
        {held->path().filename().native(), "held by its writer"},
        {linked, "a link"},
        {file, "a file"},
        {"runtime.1", "no temporary's name"},
        {"runtime.5." + kHex + ".part", "missing"},
    };
    for (const auto& [name, why] : refused) EXPECT_FALSE(TempEntry::claim_folder(folder, name)) << why;

    auto claimed = TempEntry::claim_folder(folder, left.filename().native());
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(TempEntry::claim_folder(folder, left.filename().native())) << "held once claimed";
    sweep_temporaries(folder);
    EXPECT_TRUE(fs::exists(left / "bin/java")) << "a sweep takes no claimed folder";
    ASSERT_TRUE(claimed->commit(false));
    EXPECT_EQ(test::read_file(folder / "runtime.1/bin/java"), "x");
    EXPECT_EQ(test::read_file(dir / "outside/bin/java"), "theirs");

    // Through a folder linked elsewhere, only what this data folder made.
    const fs::path disk = dir / "other-disk";
    fs::create_directories(disk);
    const fs::path a = dir / "a/builds", b = dir / "b/builds";
    for (const auto& data : {a, b}) {
        fs::create_directories(data.parent_path());
        fs::create_directory_symlink(disk, data);
    }
    const std::string by_a = temporary_path_for(a / "runtime.6").filename().native();
    fs::create_directories(disk / by_a);
    EXPECT_FALSE(TempEntry::claim_folder(b, by_a)) << "the other data folder's";
    EXPECT_TRUE(TempEntry::claim_folder(a, by_a));
}

// A link takes the place of a folder that nothing may reach once it is
// replaced: the two are exchanged in one step, and the folder is removed
// where the link's temporary stood; with nothing there, the link is renamed
// in. Nothing else is left.
TEST(TempFileTest, ALinkTakesTheFolderPlaceAndTheFolderGoes) {
    TempDir dir;
    test::write_file(dir / "runtime/bin/java", "in place");
    test::write_file(dir / "builds/b1/bin/java", "new");
    for (const char* stands : {"a folder", "nothing"}) {
        SCOPED_TRACE(stands);
        auto link = TempEntry::symlink("builds/b1", dir / "runtime");
        ASSERT_TRUE(link) << link.error().message();
        ASSERT_TRUE(link->commit_removing_folder());
        EXPECT_EQ(fs::read_symlink(dir / "runtime"), fs::path("builds/b1"));
        EXPECT_EQ(test::read_file(dir / "runtime/bin/java"), "new");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"builds", "runtime"}));
        fs::remove(dir / "runtime");
    }
}

// The launcher's own files are written under the same form, and locked to
// the end, so that a sweep clears what a killed write left and nothing else.
std::vector<std::string> g_committed;
TEST(TempFileTest, AtomicWritesUseTheOneFormAndAreLockedToTheEnd) {
    TempDir dir;
    auto seams = std::make_optional<ScopedTestSeams>(TestSeams{.before_commit = [](const fs::path& temp) {
        sweep_temporaries(temp.parent_path());
        if (fs::exists(temp)) g_committed.push_back(temp.filename().string());
        return Status{};
    }});
    test::write_file(dir / ("config.json." + kHex + ".part"), "left by a kill");
    auto written = write_atomic(dir / "config.json", "{}", false);
    seams.reset();
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_EQ(g_committed.size(), 1u);
    EXPECT_TRUE(is_temporary(g_committed[0])) << g_committed[0];
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace corv
