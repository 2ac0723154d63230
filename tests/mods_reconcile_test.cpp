// Bringing an instance's files in line with a new lock: entries built from a
// pack, the client mod and the old lock; the plan; and its application on a
// real folder with links planted in it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/digest/digest.hpp"
#include "core/mods/reconcile.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::mods {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Builds a lock entry from the content a file should have: digest and size are computed from it,
// so a row can speak of "content A" instead of a digest. entry("mods/keep.jar", "K") has size 1
// and the SHA-1 of "K". Project and version stay unset, and replay tests must fill them in
// themselves.
LockFile entry(std::string path, std::string content, FileOrigin origin = FileOrigin::Pack,
               std::optional<std::string> url = "https://cdn.modrinth.com/data/AAAA/f.jar") {
    LockFile f;
    f.path = std::move(path);
    f.sha1 = sha1_hex(content);
    f.size = content.size();
    f.url = std::move(url);
    f.origin = origin;
    return f;
}

// Builds a pack index entry that no file stands behind. The two digests are short dummies, so
// tests using this helper can judge the path, the addresses and the client side, not the hash
// check.
PackFile pack_file(std::string path, std::vector<std::string> downloads, std::optional<std::string> client = {}) {
    PackFile f;
    f.path = std::move(path);
    f.hashes = {"aa", "bb"};
    f.downloads = std::move(downloads);
    // Without a client value the entry has no env at all, which is a different input from an env
    // saying "required"; both must count as wanted on the client.
    if (client) f.env = PackEnv{*client, "required"};
    return f;
}

TEST(ModsReconcileTest, EntriesFromThePackAndTheClientMod) {
    // The filter drops an entry just for the exact word "unsupported". Of the four files "b" goes,
    // while "a" without an env, "c" as optional and "d" with its capital letter stay, in their
    // given order.
    auto kept = client_pack_files({pack_file("a", {}), pack_file("b", {}, "unsupported"), pack_file("c", {}, "optional"),
                                   pack_file("d", {}, "Unsupported")});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].path, "a");
    EXPECT_EQ(kept[1].path, "c");
    EXPECT_EQ(kept[2].path, "d");

    const UrlPolicy https_only;
    struct Case {
        const char* what;
        PackFile file;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"modrinth cdn", pack_file("mods\\a.jar", {"https://cdn.modrinth.com/data/AANobbMI/versions/1/a.jar"}), ""},
        {"github", pack_file("mods/a.jar", {"https://github.com/o/r/releases/download/1/a.jar"}), ""},
        {"plain http", pack_file("mods/a.jar", {"http://cdn.modrinth.com/data/A/a.jar"}), "https only"},
        {"another host", pack_file("mods/a.jar", {"https://example.com/a.jar"}), "host not allowed"},
        {"no address", pack_file("mods/a.jar", {}), "mods error: mods/a.jar has no download url"},
        {"unsafe path", pack_file("../a.jar", {"https://cdn.modrinth.com/a.jar"}), "unsafe path in modpack: ../a.jar"},
    };
    // The error column is searched for inside the message, so a row can give a fragment such as
    // "https only" or a whole sentence. An empty column means the entry is accepted.
    for (const auto& c : cases) {
        auto r = pack_file_entry(c.file, https_only);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().message();
            // Both accepted rows end at the same path although the first was written
            // "mods\\a.jar": the entry is stored with forward slashes, the form check_lock_paths
            // asks for.
            EXPECT_EQ(r->path, "mods/a.jar");
            EXPECT_EQ(r->origin, FileOrigin::Pack);
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.what << ": " << r.error().message();
        }
    }
    // The project is taken from the address, being the segment after /data/, so this file can
    // later be matched with a player mod of the same project. The size is 0 since pack_file
    // declares none.
    auto with_project = pack_file_entry(pack_file("mods/a.jar", {"https://cdn.modrinth.com/data/AANobbMI/v/a.jar"}), https_only);
    ASSERT_TRUE(with_project);
    EXPECT_EQ(with_project->project, "AANobbMI");
    EXPECT_EQ(with_project->size, 0u);
    // UrlPolicy{true} accepts plain http to a loopback address. The sync tests depend on it,
    // because their fake server speaks http on this machine.
    auto loopback = pack_file_entry(pack_file("mods/a.jar", {"http://127.0.0.1:9/a.jar"}), UrlPolicy{true});
    EXPECT_TRUE(loopback);

    // The jar name is the last path segment once query and fragment are cut, so
    // "corvath-client-2.jar?x=1#y" gives "corvath-client-2.jar". A bare ".jar", an upper-case
    // suffix or an empty segment names no jar.
    const std::vector<std::pair<std::string, std::optional<std::string>>> jars = {
        {"https://launcher.corvath.net/v1/mods/corvath-client-2.jar?x=1#y", "corvath-client-2.jar"},
        {"https://launcher.corvath.net/v1/mods/a.jar", "a.jar"},
        {"https://launcher.corvath.net/v1/mods/.jar", std::nullopt},
        {"https://launcher.corvath.net/v1/mods/a.JAR", std::nullopt},
        {"https://launcher.corvath.net/v1/mods/", std::nullopt},
    };
    for (const auto& [url, name] : jars) EXPECT_EQ(jar_file_name(modes::ClientMod{url, "x", 1}), name) << url;
    auto studio = client_mod_entry(modes::ClientMod{"https://launcher.corvath.net/v1/mods/c.jar", "ab", 5});
    ASSERT_TRUE(studio);
    EXPECT_EQ(studio->path, "mods/c.jar");
    EXPECT_EQ(studio->origin, FileOrigin::Studio);
    // Locked in the clean form the lock check wants: a "\\" is a separator.
    auto backslash = client_mod_entry(modes::ClientMod{"https://launcher.corvath.net/v1/mods/sub\\c.jar", "ab", 5});
    ASSERT_TRUE(backslash) << backslash.error().message();
    EXPECT_EQ(backslash->path, "mods/sub/c.jar");
    // The entry goes through the lock's own path check here, so that what client_mod_entry writes
    // today is not refused when the lock is read at the next sync.
    ModsLock with_studio;
    with_studio.files.push_back(*backslash);
    EXPECT_TRUE(check_lock_paths(with_studio));
    auto nameless = client_mod_entry(modes::ClientMod{"https://launcher.corvath.net/v1/mods/", "ab", 5});
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().message(), "mods error: https://launcher.corvath.net/v1/mods/: client mod url names no jar");
}

TEST(ModsReconcileTest, LockPathsMustBeCleanAndInside) {
    // One spelling per rule: a parent step, an absolute path, an empty segment, a dot segment, a
    // backslash, a drive letter and an empty path. Some would still land inside the instance, but
    // a lock must hold one clean spelling for each file, as paths are compared as text.
    for (std::string bad : {"../x.jar", "/etc/passwd", "mods//a.jar", "mods/./a.jar", "mods\\a.jar", "C:/a.jar", ""}) {
        ModsLock lock;
        lock.files.push_back(entry(bad, "x"));
        auto r = check_lock_paths(lock);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code(), "invalid_data") << bad;
    }
    ModsLock good;
    good.files.push_back(entry("mods/a.jar", "x"));
    good.files.push_back(entry("config/sub/b.json", "x"));
    EXPECT_TRUE(check_lock_paths(good));
}

// Works on its own copy and changes just the digest's letters. The cast to unsigned char is needed
// because toupper is undefined for negative values other than EOF.
LockFile upper(LockFile f) {
    for (auto& c : f.sha1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return f;
}

// Planning is tested on plain data: wanted entries, the old lock's files and the digests found on
// disk, with no folder involved. The wanted plan is written as fetches, removals, then moves given
// as source and target.
TEST(ModsReconcileTest, PlanTable) {
    const std::string A = "content A", B = "content B", C = "content C";
    struct Case {
        const char* what;
        std::vector<LockFile> entries;
        std::vector<LockFile> old_files;
        PresentFiles present;
        FilePlan want;
    };
    // Makes one item of the present files, a path with the digest of what stands there, so a row
    // can show a changed file by giving another content than its entry has.
    auto p = [](std::string path, const std::string& content) { return std::pair{std::move(path), sha1_hex(content)}; };
    const std::vector<Case> cases = {
        {"in place", {entry("mods/a.jar", A)}, {entry("mods/a.jar", A)}, {p("mods/a.jar", A)}, {}},
        {"disabled since: one rename",
         {entry("mods/x.jar.disabled", A, FileOrigin::Player)},
         {entry("mods/x.jar", A, FileOrigin::Player)},
         {p("mods/x.jar", A)},
         {{}, {}, {{"mods/x.jar", "mods/x.jar.disabled"}}}},
        {"changed content is fetched over",
         {entry("mods/a.jar", A)}, {entry("mods/a.jar", A)}, {p("mods/a.jar", B)}, {{"mods/a.jar"}, {}, {}}},
        {"a file of a new path is no move source",
         {entry("mods/a.jar", A), entry("mods/b.jar", B)}, {}, {p("mods/a.jar", B)}, {{"mods/a.jar", "mods/b.jar"}, {}, {}}},
        {"one source serves one entry",
         {entry("mods/n1.jar", A), entry("mods/n2.jar", A)}, {entry("mods/old.jar", A)}, {p("mods/old.jar", A)},
         {{"mods/n2.jar"}, {}, {{"mods/old.jar", "mods/n1.jar"}}}},
        {"gone from the lock: removed when present",
         {entry("mods/a.jar", A)}, {entry("mods/a.jar", A), entry("mods/b.jar", B), entry("mods/c.jar", C)},
         {p("mods/a.jar", A), p("mods/b.jar", B)}, {{}, {"mods/b.jar"}, {}}},
        {"pack renamed a file", {entry("mods/a-2.jar", A)}, {entry("mods/a-1.jar", A)}, {p("mods/a-1.jar", A)},
         {{}, {}, {{"mods/a-1.jar", "mods/a-2.jar"}}}},
        {"an index's digest in capitals: in place",
         {upper(entry("mods/a.jar", A))}, {entry("mods/a.jar", A)}, {p("mods/a.jar", A)}, {}},
        {"an index's digest in capitals: still a move source",
         {upper(entry("mods/a-2.jar", A))}, {entry("mods/a-1.jar", A)}, {p("mods/a-1.jar", A)},
         {{}, {}, {{"mods/a-1.jar", "mods/a-2.jar"}}}},
    };
    for (const auto& c : cases) {
        // A move needs a source the old lock named and whose digest matches. In the row with
        // n1.jar and n2.jar, old.jar serves n1.jar and n2.jar is fetched. In the removal row c.jar
        // is already absent, so b.jar alone is listed.
        auto plan = plan_file_moves(c.entries, c.old_files, c.present);
        EXPECT_EQ(plan.to_fetch, c.want.to_fetch) << c.what;
        EXPECT_EQ(plan.to_remove, c.want.to_remove) << c.what;
        EXPECT_EQ(plan.to_move, c.want.to_move) << c.what;
    }
}

TEST(ModsReconcileTest, ReplayOfALockedPlayerFile) {
    TempDir tmp;
    auto instance = tmp / "instance";
    test::write_file(instance / "mods" / "m.jar", "m");
    // Locked without an address, so the entry can be replayed just from the file on disk. That is
    // what the later steps take away and give back.
    auto locked = entry("mods/m.jar", "m", FileOrigin::Player, std::nullopt);
    locked.project = "MOD";
    locked.version = "v1";
    PlayerMod mod;
    mod.project = "MOD";
    mod.version = "v1";
    mod.enabled = false;
    // The unrelated p.jar stands first to show that the match is made on project and version, not
    // on position. The mod is disabled now, so m.jar comes back as m.jar.disabled, which the plan
    // can then turn into a rename.
    auto candidate = replay_locked_player_file({entry("mods/p.jar", "p"), locked}, mod, instance);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->path, "mods/m.jar.disabled");
    EXPECT_EQ(candidate->version, "v1");
    EXPECT_FALSE(candidate->stale);

    // Two suffixes in a row: enabling must strip them both, or the file would still end in
    // ".disabled" and the game would not load it.
    locked.path = "mods/m.jar.disabled.disabled";
    fs::rename(instance / "mods" / "m.jar", instance / "mods" / "m.jar.disabled.disabled");
    mod.enabled = true;
    candidate = replay_locked_player_file({locked}, mod, instance);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->path, "mods/m.jar");

    // Gone and no address: nothing to keep; gone with an address: fetched again.
    fs::remove(instance / "mods" / "m.jar.disabled.disabled");
    EXPECT_FALSE(replay_locked_player_file({locked}, mod, instance));
    locked.url = "https://cdn.modrinth.com/data/MOD/m.jar";
    EXPECT_TRUE(replay_locked_player_file({locked}, mod, instance));
    // The version is still "v1", yet another project must not take over this entry: both fields
    // have to match.
    mod.project = "OTHER";
    EXPECT_FALSE(replay_locked_player_file({locked}, mod, instance));
}

TEST(ModsReconcileTest, PlannedOnARealFolder) {
    TempDir tmp;
    auto instance = tmp / "instance";
    auto outside = tmp / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "victim.jar", "victim");
    test::write_file(instance / "mods" / "keep.jar", "K");          // in place
    test::write_file(instance / "mods" / "toggle.jar", "T");        // disabled since
    test::write_file(instance / "mods" / "old.jar", "O");           // no longer wanted
    test::write_file(instance / "mods" / "by-hand.jar", "N");       // never locked, same content as a new entry
    test::write_file(instance / "config" / "x.json", "{}");
    // A link where a locked file should be: not hashed, not followed.
    fs::create_symlink(outside / "victim.jar", instance / "mods" / "linked.jar");
    // A locked file under a linked folder.
    fs::create_directory_symlink(outside, instance / "linked-dir");

    // What the old lock claims to have placed. Two of its paths involve a link, and by-hand.jar is
    // left out because no sync ever placed it.
    const std::vector<LockFile> old_files = {entry("mods/keep.jar", "K"), entry("mods/toggle.jar", "T", FileOrigin::Player),
                                             entry("mods/old.jar", "O"), entry("mods/linked.jar", "victim"),
                                             entry("linked-dir/victim.jar", "victim")};
    // What the new lock wants. new.jar has the same content as by-hand.jar, which tempts the
    // planner to move a file that belongs to the player.
    const std::vector<LockFile> entries = {entry("mods/keep.jar", "K"),
                                           entry("mods/toggle.jar.disabled", "T", FileOrigin::Player),
                                           entry("mods/new.jar", "N"), entry("mods/linked.jar", "victim"),
                                           entry("deep/er/file.txt", "D")};

    auto present = hash_present_files(instance, entries, old_files);
    ASSERT_TRUE(present) << present.error().message();
    // Three of the named paths are found. linked.jar is a link, linked-dir/victim.jar lies behind
    // one, the new paths do not exist yet, and by-hand.jar is not looked at since neither list
    // names it.
    EXPECT_EQ(*present, (PresentFiles{{"mods/keep.jar", sha1_hex("K")},
                                      {"mods/old.jar", sha1_hex("O")},
                                      {"mods/toggle.jar", sha1_hex("T")}}));
    auto plan = plan_file_moves(entries, old_files, *present);
    EXPECT_EQ(plan.to_move, (std::vector<std::pair<std::string, std::string>>{{"mods/toggle.jar", "mods/toggle.jar.disabled"}}));
    // linked-dir/victim.jar is gone from the new lock too, but it was not counted as present, so
    // no removal is planned that would reach into the outside folder.
    EXPECT_EQ(plan.to_remove, std::vector<std::string>{"mods/old.jar"});
    // Fetches keep the order of the entries. new.jar is fetched although by-hand.jar holds the
    // same bytes, and linked.jar is fetched because its link did not count as the file.
    EXPECT_EQ(plan.to_fetch, (std::vector<std::string>{"mods/new.jar", "mods/linked.jar", "deep/er/file.txt"}));

    // Where the update puts or takes away a file: a regular file or nothing,
    // reached through plain folders. Anything else refuses the update whole.
    for (const char* path : {"mods/keep.jar", "mods/new.jar", "deep/er/file.txt", "config/x.json"})
        EXPECT_TRUE(check_place(instance, path)) << path;
    // The refused places in turn: a link itself, a file behind a linked folder, a path that does
    // not exist yet behind one, a folder where a file goes, and a file used as a folder.
    for (const char* path : {"mods/linked.jar", "linked-dir/victim.jar", "linked-dir/new/x.jar", "config", "config/x.json/y"}) {
        auto refused = check_place(instance, path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().code(), "mods") << refused.error().message();
        EXPECT_TRUE(refused.error().message().starts_with(std::string("mods error: ") + path)) << refused.error().message();
    }
    // Hashing, planning and checking must leave the disk as it was, so the link's target and the
    // player's jar still hold their bytes.
    EXPECT_EQ(test::read_file(outside / "victim.jar"), "victim");
    EXPECT_EQ(test::read_file(instance / "mods" / "by-hand.jar"), "N");
}

}  // namespace
}  // namespace corv::mods
