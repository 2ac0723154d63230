// Temporary files on a real folder: their one form of name, their lock from
// creation to rename, and the sweep that removes only those nobody holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/identity_file.hpp"
#include "core/fs/identity_record.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/fs/temp_name.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/install/kept_staging.hpp"
#include "core/paths.hpp"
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

DataIdentity data_folder(const fs::path& root) { return test::make_data_folder(root); }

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
    data_folder(dir.path());
    const fs::path folder = dir / "mods";
    // What a killed run of this data folder names carries its mark.
    const auto left = [&] { return name_id_in(folder.parent_path()); };
    struct Left {
        std::string name;
        bool removed;
    };
    const std::vector<Left> files{
        {"a.jar." + left() + ".part", true},
        {"mods.lock.json." + left() + ".part", true},
        {"a.jar", false},
        {"a.jar.part", false},
        {"a.jar.4242-7.part", false},
        {"a.jar." + kHex + ".tmp", false},
    };
    for (const auto& f : files) test::write_file(folder / f.name, "bytes");
    const std::string abandoned_folder = "Pack." + left() + ".part";
    test::write_file(folder / abandoned_folder / "deep/x.png", "x");
    // What a killed replacement of a link leaves: its folder, with the link.
    const std::string abandoned_link = "java." + left() + ".part";
    fs::create_directories(folder / abandoned_link);
    fs::create_directory_symlink(dir.path(), folder / abandoned_link / "link");
    const std::string link = "b.jar." + left() + ".part";
    test::write_file(dir / "outside.jar", "not ours");
    fs::create_symlink(dir / "outside.jar", folder / link);
    const std::string fifo = "c.jar." + left() + ".part";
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
    const fs::path root = dir / "data/instance";
    const fs::path elsewhere = dir / "shared-packs";
    // Left by a release before identities, found at the first start.
    const std::string left = "x.zip." + kHex + ".part";
    test::write_file(root / "config/sub" / left, "left");
    test::write_file(elsewhere / left, "someone else's");
    fs::create_symlink(elsewhere, root / "resourcepacks");
    const auto owner = NamesFor::outside(data_folder(dir / "data"));

    sweep_temporaries_inside(root, "resourcepacks");
    EXPECT_TRUE(fs::exists(elsewhere / left)) << "reached through a link";
    sweep_temporaries_inside(root, "config/sub");
    EXPECT_FALSE(fs::exists(root / "config/sub" / left));

    // A folder below no data folder (the program's own) is swept only for the
    // owner its caller names, and only of what was named for it.
    const fs::path bin = dir / "bin";
    const auto another = NamesFor::outside(data_folder(dir / "another"));
    const std::string ours = temporary_name(bin, "Corvath", owner),
                      previous = temporary_name(bin, "Corvath.previous", owner),
                      theirs = temporary_name(bin, "other-tool", owner),
                      unmarked = "Corvath." + kHex + ".part",  // a release before identities, or another program
                      another_s = temporary_name(bin, "Corvath", another);
    for (const auto& name : {ours, previous, theirs, unmarked, another_s}) test::write_file(bin / name, "x");
    sweep_temporaries_of(bin, std::vector<std::string>{"Corvath", "Corvath.previous"});
    EXPECT_EQ(names_in(bin).size(), 5u) << "no owner: nothing is ours";
    sweep_temporaries(bin);
    EXPECT_EQ(names_in(bin).size(), 5u);
    sweep_temporaries_of(bin, std::vector<std::string>{"Corvath", "Corvath.previous"}, owner);
    std::vector<std::string> stay{theirs, unmarked, another_s};
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(names_in(bin), stay);
}

// A tree the launcher alone writes is swept at every depth, for targets no
// run names any more; a held temporary, a link out of the tree, what a held
// temporary folder holds and a staging folder its owner keeps for a later
// run are left. The run that names the kept folder's target sweeps it.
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
    // Planted as a release before identities left them: the first start
    // finds them in the data folder's own folders.
    data_folder(dir.path());
    auto held = TempEntry::create(tree / "com/kept/1.0/kept-1.0.jar");
    ASSERT_TRUE(held);
    UniqueFd parent(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto held_folder = TempEntry::create_folder_in(parent.get(), "pack", tree / "pack");
    ASSERT_TRUE(held_folder);
    const fs::path inside_held = held_folder->path() / ("inner.jar." + kHex + ".part");
    test::write_file(inside_held, "x");

    sweep_temporaries_below(tree, install::is_kept_staging);
    for (const auto& p : planted) EXPECT_EQ(fs::exists(p.path), !p.removed) << p.path;
    EXPECT_TRUE(fs::exists(held->path()));
    EXPECT_TRUE(fs::exists(inside_held)) << "a held folder is its writer's";
    EXPECT_TRUE(fs::is_symlink(tree / "com/linked"));
    sweep_temporaries_of(tree, std::vector<std::string>{"1.21.1.next"});
    EXPECT_FALSE(fs::exists(tree / ("1.21.1.next." + kHex + ".part")));
}

// A data folder removes what carries the mark of its identity, wherever the
// folder lies, and what its first start found in its own real folders of a
// release before identities (no mark, or the mark that release spelt from
// its paths); never, through a link, what carries another's. The identity
// stays through every spelling of the data folder's path and a rename; a
// copy takes its own; a folder below no data folder is nobody's.
TEST(TempFileTest, ASweepTakesOnlyWhatCarriesThisDataFolderMark) {
    TempDir dir;
    const fs::path a = dir / "a", b = dir / "b", c = dir / "c";
    const fs::path disk = dir / "other-disk/versions";
    fs::create_directories(a / "shared/versions/1.21.1");
    fs::create_directories(disk);
    fs::create_directories(b / "shared");
    fs::create_directories(c / "shared");
    const fs::path versions = a / "shared/versions";
    // Left by the release before identities, before A's first start: the
    // mark it gave (the start of the SHA-1 of the folder's path, no check
    // digits), none at all, and one in A's own folder outside the stores.
    const std::string path_marked = "1.19.json." + sha1_hex(versions.native()).substr(0, 8) + kHex.substr(8) + ".part";
    test::write_file(versions / path_marked, "x");
    const std::string unmarked = "1.20.json." + kHex + ".part";
    test::write_file(versions / unmarked, "x");
    const std::string own_legacy = "config.json." + kHex + ".part";
    test::write_file(a / own_legacy, "x");
    const DataIdentity of_a = data_folder(a);
    data_folder(b);
    data_folder(c);
    // B links into A's real folder; C links another disk; A is reached by
    // another spelling too (a home folder that is a link).
    fs::create_directory_symlink(a / "shared/versions", b / "shared/versions");
    fs::create_directory_symlink(a, dir / "home-link");
    fs::create_directory_symlink(disk, c / "shared/versions");

    // A kill leaves a temporary unlocked: the same as one made and let go.
    const auto left_by = [](const fs::path& target) {
        const fs::path path = temporary_path_for(target);
        test::write_file(path, "half");
        return path.filename().native();
    };
    const std::string by_a = left_by(versions / "1.21.1.json"), by_b = left_by(b / "shared/versions/1.21.1.json");
    const std::string by_a_deep = left_by(versions / "1.21.1/1.21.1.jar");
    const std::string by_b_deep = left_by(b / "shared/versions/1.21.1/1.21.1.jar");
    const std::string by_a_spelt_otherwise = left_by(dir / "home-link/shared/versions/1.21.2.json");
    const std::string by_c_on_disk = left_by(c / "shared/versions/1.21.1.json");
    // Put there after A's first start, with no mark (a release before
    // identities, another data folder linking in): nobody's A knows.
    const std::string unmarked_later = "1.22.json." + unmarked_name_id() + ".part";
    test::write_file(versions / unmarked_later, "x");

    struct Row {
        std::string what;
        fs::path path;
        bool after_b;  // left after B's sweeps, through its link
        bool after_a;  // left after A's sweeps, in its own real folder
    };
    const std::vector<Row> rows{
        {"A's", versions / by_a, true, false},
        {"A's, below", versions / "1.21.1" / by_a_deep, true, false},
        {"A's, its path spelt otherwise", versions / by_a_spelt_otherwise, true, false},
        {"B's, in A's real folder", versions / by_b, false, false},
        {"B's, below", versions / "1.21.1" / by_b_deep, false, false},
        {"no mark: A's own real folder", versions / unmarked, true, false},
        {"A's own path mark of the release before", versions / path_marked, true, false},
        {"no mark, put there after A's first start", versions / unmarked_later, true, true},
        {"A's own folder outside the stores", a / own_legacy, true, false},
        {"C's, on the disk C links", disk / by_c_on_disk, true, true},
    };
    for (const auto& row : rows) ASSERT_TRUE(fs::exists(row.path)) << row.what;
    sweep_temporaries(b / "shared/versions");
    sweep_temporaries(b / "shared/versions/1.21.1");
    for (const auto& row : rows) EXPECT_EQ(fs::exists(row.path), row.after_b) << "after B: " << row.what;
    sweep_temporaries_below(versions);
    sweep_temporaries(a);
    sweep_temporaries_below(dir / "home-link/shared/versions");
    for (const auto& row : rows) EXPECT_EQ(fs::exists(row.path), row.after_a) << "after A: " << row.what;

    // Names of every kind carry the same mark, checked by the same rule.
    const fs::path through_c = c / "shared/versions";
    EXPECT_TRUE(LeftoverRule(through_c).ours(name_id_in(through_c), 0));
    EXPECT_FALSE(LeftoverRule(through_c).ours(name_id_in(versions), 0));
    EXPECT_FALSE(LeftoverRule(through_c).ours(kHex, 0)) << "no mark, through a link";
    EXPECT_TRUE(LeftoverRule(versions).ours(name_id_in(dir / "home-link/shared/versions"), 0));
    EXPECT_FALSE(LeftoverRule(versions).ours(name_id_in(b / "shared/versions"), 0));
    EXPECT_TRUE(name_id_in(dir / "home-link").starts_with(of_a.id.substr(0, 8)));
    const std::string b_folder = temporary_path_for(b / "shared/versions/1.21.1.next").filename().native();
    fs::create_directories(versions / b_folder);
    EXPECT_FALSE(TempEntry::claim_folder(versions, b_folder)) << "the data folder linking in";
    EXPECT_TRUE(TempEntry::claim_folder(b / "shared/versions", b_folder));

    // Renamed on the same disk, A keeps its identity: what it left under its
    // old path is still its own, and a new data folder at that path is not A.
    const std::string staging = temporary_path_for(versions / "1.21.1.next").filename().native();
    fs::create_directories(versions / staging);
    const fs::path renamed = dir / "a-renamed";
    fs::rename(a, renamed);
    EXPECT_EQ(data_folder_of(renamed / "shared/versions")->identity.id, of_a.id);
    EXPECT_TRUE(TempEntry::claim_folder(renamed / "shared/versions", staging)) << "taken up after the rename";
    const DataIdentity at_old_path = data_folder(a);
    EXPECT_NE(at_old_path.id, of_a.id);
    fs::create_directories(a / "shared/versions");
    const std::string renamed_left = left_by(renamed / "shared/versions/1.21.3.json");
    fs::rename(renamed / "shared/versions" / renamed_left, a / "shared/versions" / renamed_left);
    sweep_temporaries(a / "shared/versions");
    EXPECT_TRUE(fs::exists(a / "shared/versions" / renamed_left)) << "a new data folder at the old path";

    // A folder below no data folder: nothing there is anyone's we know.
    const fs::path nowhere = dir / "nowhere";
    const std::string named_there = left_by(nowhere / "x.json");
    test::write_file(nowhere / unmarked, "x");
    test::write_file(nowhere / by_a, "x");
    sweep_temporaries_below(nowhere);
    sweep_temporaries(nowhere);
    EXPECT_EQ(names_in(nowhere).size(), 3u);
    EXPECT_FALSE(LeftoverRule(nowhere).ours(named_there, 0));
}

// A copy of a data folder (cp -a) takes an identity of its own at its first
// start: what it brought along into its own real folders is its own, never
// what it reaches through a link into the original's; the original keeps
// its identity and never takes the copy's. A move to another disk is the
// same. A planted identity that cannot be read is kept aside.
TEST(TempFileTest, ACopiedDataFolderTakesAnIdentityOfItsOwn) {
    TempDir dir;
    const fs::path original = dir / "original", copy = dir / "copy";
    fs::create_directories(original / "shared/java/builds");
    fs::create_directories(original / "shared/versions");
    fs::create_directories(original / "instances/m/mods");
    const DataIdentity of_original = data_folder(original);
    const auto left_by = [](const fs::path& target) {
        const fs::path path = temporary_path_for(target);
        test::write_file(path, "half");
        return path.filename().native();
    };
    const std::string in_versions = left_by(original / "shared/versions/1.21.1.json");
    const std::string in_builds = left_by(original / "shared/java/builds/java-runtime-delta.x");
    ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", original.native(), copy.native()).c_str()), 0);
    // The copy's builds folder leads to the original's real one.
    fs::remove_all(copy / "shared/java/builds");
    fs::create_directory_symlink(original / "shared/java/builds", copy / "shared/java/builds");

    EXPECT_FALSE(data_folder_of(copy / "shared/versions")) << "nothing is its own before its first start";
    // A game folder holding a copy of the identity file is no data folder.
    fs::copy_file(data_identity_path(original), original / "instances/m/identity.json");
    EXPECT_EQ(data_folder_of(original / "instances/m/mods")->root, original);
    const DataIdentity started = data_folder(copy);  // as a start of the launcher does
    auto found = data_folder_of(copy / "shared/versions");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->identity.id, started.id);
    EXPECT_NE(found->identity.id, of_original.id);
    EXPECT_EQ(found->identity.brought_along, std::vector<std::string>{of_original.id});
    EXPECT_EQ(data_folder_identity(copy)->id, found->identity.id) << "written once";
    EXPECT_EQ(data_folder_of(original)->identity.id, of_original.id);

    // The copy sweeps: what it brought along goes from its own real folder,
    // the original's stays where the copy reaches it through its link.
    sweep_temporaries(copy / "shared/versions");
    sweep_temporaries(copy / "shared/java/builds");
    EXPECT_FALSE(fs::exists(copy / "shared/versions" / in_versions)) << "brought along, in its own real folder";
    EXPECT_TRUE(fs::exists(original / "shared/java/builds" / in_builds)) << "the original's, through the link";
    EXPECT_TRUE(fs::exists(original / "shared/versions" / in_versions));
    // The original sweeps: its own go, the copy's stay.
    const std::string by_copy = left_by(copy / "shared/java/builds/java-runtime-delta.y");
    sweep_temporaries(original / "shared/java/builds");
    sweep_temporaries(original / "shared/versions");
    EXPECT_FALSE(fs::exists(original / "shared/java/builds" / in_builds));
    EXPECT_FALSE(fs::exists(original / "shared/versions" / in_versions));
    EXPECT_TRUE(fs::exists(original / "shared/java/builds" / by_copy)) << "the copy's, in the original's real folder";
    EXPECT_FALSE(LeftoverRule(copy / "shared/java/builds").ours(name_id_for(of_original), 0))
        << "brought along, but through a link";
    EXPECT_FALSE(LeftoverRule(copy / "shared/versions").ours(name_id_for(of_original), 0))
        << "the original's mark on a name the copy did not find at its first start";

    // A file that is no identity is kept aside, and a new one written.
    const fs::path planted = dir / "planted";
    test::write_file(data_identity_path(planted), "{\"id\": \"not one\"}");
    EXPECT_FALSE(data_folder_of(planted)) << "nothing is ours until it is settled";
    auto settled = data_folder_identity(planted);
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_EQ(test::read_file(planted / "identity.json.broken"), "{\"id\": \"not one\"}");
    EXPECT_EQ(data_folder_of(planted)->identity.id, settled->id);
}

// The file system a data folder lies on may report another device number
// at every mount (btrfs subvolumes, disks renumbered at boot, a remount
// through another loop device): the identity stays, told by the folder's
// inode and birth time, and what carries its mark stays its own. A copy is
// still told from the original. A record of the release before (device and
// inode only) written for the folder keeps its identity and is completed.
TEST(TempFileTest, AnIdentityStaysThroughRemountsAndOnlyACopyRenewsIt) {
    TempDir dir;
    const fs::path root = dir / "data", builds = root / "shared/java/builds";
    fs::create_directories(builds);
    const DataIdentity first = data_folder(root);
    const std::string build = "java-runtime-delta." + name_id_for(first);
    fs::create_directories(builds / build);
    for (std::uint64_t mount = 1; mount <= 12; ++mount) {
        ScopedTestSeams seams(TestSeams{.device_seen = [mount](std::uint64_t device) { return device + mount * 7919; }});
        auto again = data_folder_identity(root);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->id, first.id) << "mount " << mount;
        EXPECT_TRUE(again->brought_along.empty());
        ASSERT_TRUE(data_folder_of(builds));
        EXPECT_EQ(data_folder_of(builds)->identity.id, first.id);
        EXPECT_TRUE(LeftoverRule(builds).ours_at(builds / build, *leftover_id(build)));
    }
    const fs::path copy = dir / "copy";
    ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", root.native(), copy.native()).c_str()), 0);
    EXPECT_NE(data_folder(copy).id, first.id);
    EXPECT_EQ(data_folder(root).id, first.id);

    // The release before wrote the device and the inode alone, and counted
    // what it brought along and what carries no mark in its own real folders.
    const fs::path older = dir / "older";
    fs::create_directories(older / "shared/versions");
    struct stat st {};
    ASSERT_EQ(::stat(older.c_str(), &st), 0);
    const DataIdentity ancestor{random_hex_id(), {}, {}};
    const DataIdentity stranger{random_hex_id(), {}, {}};
    const std::string id = random_hex_id();
    test::write_file(data_identity_path(older),
                     fmt::format(R"({{"id": "{}", "device": {}, "inode": {}, "brought_along": ["{}"]}})", id,
                                 st.st_dev, st.st_ino, ancestor.id));
    const std::string by_ancestor = "1.21.json." + name_id_for(ancestor) + ".part";
    const std::string by_stranger = "1.21.json." + name_id_for(stranger) + ".part";
    const std::string unmarked = "1.20.json." + unmarked_name_id() + ".part";
    for (const auto& name : {by_ancestor, by_stranger, unmarked}) test::write_file(older / "shared/versions" / name, "x");
    const DataIdentity upgraded = data_folder(older);
    EXPECT_EQ(upgraded.id, id);
    std::vector<std::string> inherited;
    for (const auto& left : upgraded.inherited) inherited.push_back(left.path);
    std::sort(inherited.begin(), inherited.end());
    std::vector<std::string> expected{"shared/versions/" + by_ancestor, "shared/versions/" + unmarked};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(inherited, expected);
    auto record = read_identity_record(data_identity_path(older));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->format, kIdentityFormat);
    sweep_temporaries(older / "shared/versions");
    EXPECT_EQ(names_in(older / "shared/versions"), std::vector<std::string>{by_stranger});
}

// What a data folder counts as its own is what carries its mark and what it
// found, one by one, when it took its identity: a copy, an original linked
// into its copy's folder, two copies sharing one's folder and a data folder
// of a release before identities each keep what they make afterwards.
TEST(TempFileTest, ADataFolderOwnsExactlyWhatItFoundAndWhatItMakes) {
    TempDir dir;
    const fs::path a = dir / "a";
    fs::create_directories(a / "shared/java/builds");
    const DataIdentity of_a = data_folder(a);
    const auto build_of = [](const DataIdentity& who) { return "java-runtime-delta." + name_id_for(who); };
    const std::string ancestral = build_of(of_a);
    fs::create_directories(a / "shared/java/builds" / ancestral);
    for (const char* name : {"b", "c"})
        ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", a.native(), (dir / name).native()).c_str()), 0);
    const fs::path b = dir / "b", c = dir / "c";
    const DataIdentity of_b = data_folder(b), of_c = data_folder(c);
    // A links its builds into C's real folder; so does B.
    for (const fs::path& linking : {a, b}) {
        fs::remove_all(linking / "shared/java/builds");
        fs::create_directory_symlink(c / "shared/java/builds", linking / "shared/java/builds");
    }
    const fs::path builds = c / "shared/java/builds";
    const std::string by_a = build_of(of_a), by_b = build_of(of_b), by_c = build_of(of_c);
    for (const auto& name : {by_a, by_b, by_c}) fs::create_directories(builds / name);
    // A data folder of a release before identities linking in after C's
    // first start: its names carry the mark of its own path, or none.
    const fs::path d = dir / "d";
    fs::create_directories(d / "shared/java");
    fs::create_directory_symlink(builds, d / "shared/java/builds");
    const std::string by_d = "java-runtime-delta." +
                             sha1_hex((d / "shared/java/builds").native()).substr(0, 8) + kHex.substr(8);
    const std::string unmarked = "java-runtime-delta." + unmarked_name_id();
    for (const auto& name : {by_d, unmarked}) fs::create_directories(builds / name);

    struct Row {
        std::string what;
        std::string build;
        bool a, b, c;  // whose it is, seen from each
    };
    const std::vector<Row> rows{
        {"made before the copies, in C's real folder", ancestral, true, false, true},
        {"A's, made after the copies", by_a, true, false, false},
        {"B's", by_b, false, true, false},
        {"C's", by_c, false, false, true},
        {"a release before identities, after C's first start", by_d, false, false, false},
        {"no mark, after C's first start", unmarked, false, false, false},
    };
    for (const auto& row : rows) {
        const fs::path at = builds / row.build;
        const auto id = *leftover_id(row.build);
        EXPECT_EQ(LeftoverRule(a / "shared/java/builds").ours_at(at, id), row.a) << "A: " << row.what;
        EXPECT_EQ(LeftoverRule(b / "shared/java/builds").ours_at(at, id), row.b) << "B: " << row.what;
        EXPECT_EQ(LeftoverRule(builds).ours_at(at, id), row.c) << "C: " << row.what;
    }

    // A recorded leftover stops counting once it is gone: another entry put
    // at its name is not C's, and the next start drops it from the record.
    fs::create_directories(builds / "another");  // an inode of its own
    fs::remove_all(builds / ancestral);
    fs::rename(builds / "another", builds / ancestral);
    EXPECT_FALSE(LeftoverRule(builds).ours_at(builds / ancestral, *leftover_id(ancestral)));
    EXPECT_TRUE(data_folder(c).inherited.empty());

    // D's first start under this release finds what it named before: its own
    // path's mark counts through its link, no other name there does.
    const DataIdentity of_d = data_folder(d);
    std::vector<std::string> found;
    for (const auto& left : of_d.inherited) found.push_back(left.path);
    EXPECT_EQ(found, std::vector<std::string>{"shared/java/builds/" + by_d});
}

// A write of the identity file that a kill cut short is removed at the next
// start, whatever identity its name was made for; a held one stays. A file
// that no longer reads gives back the identities still legible in it: what
// carries their marks in the data folder's own folders stays its own.
TEST(TempFileTest, WhatAKilledOrBrokenIdentityFileLeavesIsTakenUp) {
    TempDir dir;
    const fs::path root = dir / "data";
    fs::create_directories(root / "shared/versions");
    const DataIdentity first = data_folder(root);
    // Named for an identity the write was making, never kept.
    const fs::path half = root / ("identity.json." + name_id_for({random_hex_id(), {}, {}}) + ".part");
    test::write_file(half, "{\"id\": ");
    auto held = TempEntry::create(data_identity_path(root));
    ASSERT_TRUE(held);
    EXPECT_EQ(data_folder(root).id, first.id);
    EXPECT_FALSE(fs::exists(half));
    EXPECT_TRUE(fs::exists(held->path()));
    held->discard();

    const std::string left = temporary_name(root / "shared/versions", "1.21.json");
    test::write_file(root / "shared/versions" / left, "x");
    const std::string text = test::read_file(data_identity_path(root));
    test::write_file(data_identity_path(root), text.substr(0, text.find("\"device\"")));
    const DataIdentity renewed = data_folder(root);
    EXPECT_NE(renewed.id, first.id);
    EXPECT_EQ(renewed.brought_along, std::vector<std::string>{first.id});
    EXPECT_TRUE(fs::exists(root / "identity.json.broken"));
    sweep_temporaries(root / "shared/versions");
    EXPECT_FALSE(fs::exists(root / "shared/versions" / left));
}

// Processes that find a data folder without an identity at the same moment
// all end with the one written.
TEST(TempFileTest, ProcessesCreatingTheIdentityAtOnceAgree) {
    TempDir dir;
    for (int round = 0; round < 5; ++round) {
        const fs::path root = dir / fmt::format("data-{}", round);
        fs::create_directories(root);
        constexpr int kProcesses = 6;
        int pipes[kProcesses][2];
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            ASSERT_EQ(::pipe(pipes[i]), 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto identity = data_folder_identity(root);
                const std::string id = identity ? identity->id : "failed";
                (void)!::write(pipes[i][1], id.data(), id.size());
                ::_exit(0);
            }
            ::close(pipes[i][1]);
            children.push_back(pid);
        }
        std::vector<std::string> ids;
        for (int i = 0; i < kProcesses; ++i) {
            std::string id(64, '\0');
            const auto n = ::read(pipes[i][0], id.data(), id.size());
            ::close(pipes[i][0]);
            id.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            ids.push_back(id);
        }
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        for (const auto& id : ids) EXPECT_EQ(id, ids.front());
        EXPECT_EQ(data_folder_of(root)->identity.id, ids.front());
        EXPECT_EQ(names_in(root), std::vector<std::string>{"identity.json"});
    }
}

// A temporary folder a killed run left is taken up as it stands, to be
// committed to its target: only one that is ours and that nobody holds, a
// folder and not a link to one.
TEST(TempFileTest, AKilledRunsTemporaryFolderIsClaimedOnlyWhenNobodyHoldsIt) {
    TempDir dir;
    data_folder(dir.path());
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
        data_folder(data.parent_path());
        fs::create_directory_symlink(disk, data);
    }
    const std::string by_a = temporary_path_for(a / "runtime.6").filename().native();
    fs::create_directories(disk / by_a);
    EXPECT_FALSE(TempEntry::claim_folder(b, by_a)) << "the other data folder's";
    EXPECT_TRUE(TempEntry::claim_folder(a, by_a));
}

// A link takes the place of a folder that nothing may reach once it is
// replaced: the two are exchanged in one step, and the folder stands where
// the link's temporary stood, held, until the temporary goes with it; with
// nothing there, the link is renamed in. Nothing else is left.
TEST(TempFileTest, ALinkTakesTheFolderPlaceAndTheFolderGoes) {
    TempDir dir;
    test::write_file(dir / "runtime/bin/java", "in place");
    test::write_file(dir / "builds/b1/bin/java", "new");
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder" : "nothing");
        auto link = TempEntry::symlink("builds/b1", dir / "runtime");
        ASSERT_TRUE(link) << link.error().message();
        ASSERT_TRUE(link->commit_exchanging_folder());
        EXPECT_EQ(fs::read_symlink(dir / "runtime"), fs::path("builds/b1"));
        EXPECT_EQ(test::read_file(dir / "runtime/bin/java"), "new");
        const auto names = names_in(dir.path());
        ASSERT_EQ(names.size(), folder ? 3u : 2u);
        if (folder) {
            EXPECT_TRUE(is_temporary(names[2])) << names[2];
            EXPECT_EQ(test::read_file(dir / names[2] / "link/bin/java"), "in place");
            const int held = ::open((dir / names[2]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            EXPECT_NE(::flock(held, LOCK_EX | LOCK_NB), 0) << "held until it goes";
            ::close(held);
        }
        link->discard();
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"builds", "runtime"}));
        fs::remove(dir / "runtime");
    }
}

// The launcher's own files are written under the same form, and locked to
// the end, so that a sweep clears what a killed write left and nothing else.
std::vector<std::string> g_committed;
TEST(TempFileTest, AtomicWritesUseTheOneFormAndAreLockedToTheEnd) {
    TempDir dir;
    data_folder(dir.path());
    auto seams = std::make_optional<ScopedTestSeams>(TestSeams{.before_commit = [](const fs::path& temp) {
        sweep_temporaries(temp.parent_path());
        if (fs::exists(temp)) g_committed.push_back(temp.filename().string());
        return Status{};
    }});
    test::write_file(dir / ("config.json." + name_id_in(dir.path()) + ".part"), "left by a kill");
    auto written = write_atomic(dir / "config.json", "{}", false);
    seams.reset();
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_EQ(g_committed.size(), 1u);
    EXPECT_TRUE(is_temporary(g_committed[0])) << g_committed[0];
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.json", "identity.json"}));
}

}  // namespace
}  // namespace corv
