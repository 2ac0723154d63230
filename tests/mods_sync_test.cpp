// The mods sync end to end: a loopback fake of Modrinth (API and CDN), of
// Fabric's metadata service and of a Maven repository, modpacks written at
// test time, and a real data folder. Each case is one story of syncs over the
// same instance, with what must be on disk and on the wire after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_name.hpp"
#include "core/install/fabric.hpp"
#include "core/json/json.hpp"
#include "core/mods/api/overview.hpp"
#include "core/mods/journal.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/mods/sync.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "core/test_seams.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_fixture.hpp"

namespace corv::mods {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::Gate;
using test::Reply;
using test::TempDir;

// These values are also written out inside other strings here, such as the version query, the
// library names and the dependencies of the pack index. Changing one of them means changing those
// as well.
constexpr const char* kMode = "survie";
constexpr const char* kMinecraft = "1.21.1";
constexpr const char* kLoader = "0.16.9";
constexpr const char* kPack = "PackProj";
// The query in its percent-encoded form: loaders=["fabric"]&game_versions=["1.21.1"]. The fake
// server is given this exact target, so another spelling or order of the parameters would miss the
// published reply.
const std::string kVersionsQuery = "/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D";

std::string sha512_hex(std::string_view bytes) {
    StreamDigest d(StreamDigest::Kind::Sha512);
    d.update(bytes);
    return d.finish_hex();
}

// Quotes without escaping, which holds as long as callers pass text free of quotes, backslashes
// and control characters. Ids, paths, digests and addresses in these tests are of that kind.
std::string jstr(std::string_view s) { return "\"" + std::string(s) + "\""; }

// One file a pack version ships: its path in the instance and content; the
// CDN serves it under /data/<project>/.
struct PackEntry {
    std::string path;
    std::string project;
    std::string content;
    std::string client_env;  // empty: no "env"
    std::optional<std::string> sha512;  // what the index claims; the real one when absent
};

// Stories fill the first three fields by position, as in {"pv2", files, overrides}, and set the
// others by name. A new field therefore belongs at the end.
struct PackVersion {
    std::string id;
    std::vector<PackEntry> files;
    std::map<std::string, std::string> overrides;  // path → content
    std::string loader = kLoader;
    std::string type = "release";
    bool capitals = false;  // the index gives its SHA-1s in upper case
    std::string bad_crc;    // an override whose CRC the archive records wrong
};

// Spoils the CRC the archive records for one entry, in its local and its central header.
void corrupt_crc(const fs::path& zip, const std::string& name) {
    // In a ZIP local header the CRC starts 14 bytes after the signature and the name 30 bytes
    // after it; in the central header they are at 16 and 46. One byte of each recorded CRC is
    // flipped, while the entry's data and sizes stay as they were, so the archive still opens and
    // fails when that entry is read.
    std::string bytes = test::read_file(zip);
    for (auto [signature, crc_at, name_at] : {std::tuple{std::string("PK\x03\x04"), 14u, 30u},
                                              std::tuple{std::string("PK\x01\x02"), 16u, 46u}})
        for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1))
            if (bytes.compare(at + name_at, name.size(), name) == 0) bytes[at + crc_at] ^= 0x55;
    test::write_file(zip, bytes);
}

// A player mod's version on Modrinth: one jar.
struct ModVersion {
    // Several versions of one project may stand in the list. Their order in mod_versions becomes
    // the order of Modrinth's answer, so the newest goes first.
    std::string project;
    std::string id;
    std::string filename;
    std::string content;
    std::optional<std::string> url;  // where Modrinth says the jar is; the CDN when absent
};

// One test's whole surroundings: a fake of the remote services, a data folder and the one instance
// in it. Members are initialised in the order written, and data, identity and instance each need
// the one before, so their order must be kept.
struct World {
    Runtime rt;
    FakeServer server;
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    DataIdentity identity = test::make_data_folder(data);
    fs::path instance = data / "instances" / kMode;
    // Shared by the contexts made for successive syncs, so that they draw on the same permits as
    // they would in one running program.
    std::shared_ptr<AsyncSemaphore> limiter = std::make_shared<AsyncSemaphore>(modrinth::kModrinthPermits);
    modes::GameMode mode;
    std::vector<ModVersion> mod_versions;
    bool offline = false;  // Modrinth and Fabric's metadata unreachable

    // Only the loader is served from the start. A story publishes its own pack before it syncs,
    // and its mods when it has some.
    World() {
        mode.id = kMode;
        mode.minecraft = kMinecraft;
        serve_loader(install::fabric_profile_id(kLoader, kMinecraft), true, true);
    }

    // The full address as it is written into an index or version list. cdn_target below gives the
    // same path without the host, for registering replies and counting requests, so the two must
    // be changed together.
    std::string cdn(const std::string& project, const std::string& version, const std::string& name) const {
        return server.url("/data/" + project + "/versions/" + version + "/" + name);
    }
    std::string cdn_target(const std::string& project, const std::string& version, const std::string& name) const {
        return "/data/" + project + "/versions/" + version + "/" + name;
    }

    // Publishes these pack versions, newest first, each .mrpack written now.
    void publish_pack(const std::vector<PackVersion>& versions) {
        std::string list = "[";
        for (std::size_t i = 0; i < versions.size(); ++i) {
            const auto& v = versions[i];
            std::string files = "[";
            for (const auto& f : v.files) {
                // The list starts as "[", so a length above 1 means that an entry has already been
                // written and a comma is due.
                if (files.size() > 1) files += ",";
                const std::string name = fs::path(f.path).filename().string();
                std::string sha1 = sha1_hex(f.content);
                if (v.capitals)
                    for (auto& c : sha1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                // The SHA-1 always fits the served content, in capitals when asked, whereas the
                // SHA-512 may be a false claim. A test can so make one digest fail while the other
                // matches.
                files += R"({"path":)" + jstr(f.path) + R"(,"hashes":{"sha1":)" + jstr(sha1) +
                         R"(,"sha512":)" + jstr(f.sha512.value_or(sha512_hex(f.content))) + R"(},"downloads":[)" +
                         jstr(cdn(f.project, v.id, name)) + R"(],"fileSize":)" + std::to_string(f.content.size());
                if (!f.client_env.empty()) files += R"(,"env":{"client":)" + jstr(f.client_env) + R"(,"server":"required"})";
                files += "}";
                // Served even for a file the client must skip, so a count of 0 for it shows that
                // the sync did not ask, rather than that nothing was there.
                server.on("GET", cdn_target(f.project, v.id, name), Reply::ok(f.content));
            }
            files += "]";
            std::string index = R"({"formatVersion":1,"game":"minecraft","name":"Corvath Pack","versionId":)" +
                                jstr(v.id) + R"(,"dependencies":{"minecraft":"1.21.1","fabric-loader":)" +
                                jstr(v.loader) + R"(},"files":)" + files + "}";
            std::vector<test::ZipEntry> entries{{"modrinth.index.json", index}};
            for (const auto& [path, content] : v.overrides) entries.push_back({"overrides/" + path, content});
            const fs::path mrpack = tmp.path() / (v.id + ".mrpack");
            test::write_zip(mrpack, entries);
            // The CRC is spoiled before the bytes are read for publishing. The digest in the
            // version list then covers the spoiled archive: the download passes its check and the
            // failure comes later, when the entry is extracted.
            if (!v.bad_crc.empty()) corrupt_crc(mrpack, "overrides/" + v.bad_crc);
            const std::string bytes = test::read_file(mrpack);
            server.on("GET", "/packs/" + v.id + ".mrpack", Reply::ok(bytes));
            if (i) list += ",";
            // The date falls with the position: index 0 gives 2026-09-01, index 1 gives
            // 2026-08-01. The month has one digit, so at most nine versions fit; the longest story
            // publishes seven. The "x" for SHA-512 is no digest, so the archive is held to its
            // SHA-1 here.
            list += R"({"id":)" + jstr(v.id) + R"(,"project_id":)" + jstr(kPack) +
                    R"(,"name":"p","version_number":)" + jstr(v.id + "-number") + R"(,"version_type":)" +
                    jstr(v.type) + R"(,"date_published":"2026-0)" + std::to_string(9 - i) +
                    R"(-01T00:00:00Z","files":[{"url":)" + jstr(server.url("/packs/" + v.id + ".mrpack")) +
                    R"(,"filename":"pack.mrpack","hashes":{"sha1":)" + jstr(sha1_hex(bytes)) +
                    R"(,"sha512":"x"},"size":)" + std::to_string(bytes.size()) + R"(,"primary":true}]})";
        }
        // Replaces the earlier answer as a whole. Publishing again is how a story releases a new
        // version or takes one back, and replies for older archives stay registered.
        server.on("GET", pack_versions_target(), Reply::ok(list + "]"));
    }
    std::string pack_versions_target() const { return std::string("/v2/project/") + kPack + kVersionsQuery; }

    // Each project's version list from `mod_versions` (held until `hold`
    // opens, when given), and their jars.
    void publish_mods(std::shared_ptr<Gate> hold = nullptr) {
        // Groups the versions by project, because Modrinth answers with one list for each. The
        // order inside a project is kept.
        std::map<std::string, std::string> lists;
        for (const auto& v : mod_versions) {
            auto& list = lists[v.project];
            list += list.empty() ? "[" : ",";
            list += R"({"id":)" + jstr(v.id) + R"(,"project_id":)" + jstr(v.project) +
                    R"(,"name":"m","version_number":"1","version_type":"release","files":[{"url":)" +
                    jstr(v.url.value_or(cdn(v.project, v.id, v.filename))) + R"(,"filename":)" + jstr(v.filename) +
                    R"(,"hashes":{"sha1":)" + jstr(sha1_hex(v.content)) + R"(,"sha512":"x"},"size":)" +
                    std::to_string(v.content.size()) + R"(,"primary":true}]})";
            // The jar is served at its CDN path even when the list names another address, so a
            // sync that is refused cannot owe it to a missing jar.
            server.on("GET", cdn_target(v.project, v.id, v.filename), Reply::ok(v.content));
        }
        for (auto& [project, list] : lists) {
            auto reply = Reply::ok(list + "]");
            // Just the version lists wait for the gate. Jars are answered at once, so a held sync
            // is stopped at its look-ups.
            reply.hold = hold;
            server.on("GET", mod_versions_target(project), std::move(reply));
        }
    }
    std::string mod_versions_target(const std::string& project) const {
        return "/v2/project/" + project + kVersionsQuery;
    }
    // The repository's own SHA-1 of the library whose profile entry names none.
    static constexpr const char* kSidecarTarget = "/maven/net/fabricmc/intermediary/1.21.1/intermediary-1.21.1.jar.sha1";

    // The loader's profile under `id`, with one library that names its SHA-1
    // and one that does not, whose repository publishes it beside the jar
    // (`sidecar`) or not.
    void serve_loader(const std::string& id, bool sidecar, bool known_sha1) {
        // Two libraries for two ways of knowing a digest: the loader jar has it in the profile,
        // the intermediary jar relies on the file published beside it. Their repository addresses
        // also differ, one with a trailing slash and one without, and both must lead to the same
        // Maven paths.
        const std::string loader_jar = "loader jar";
        const std::string inter_jar = "intermediary jar";
        std::string profile = R"({"id":)" + jstr(id) + R"(,"inheritsFrom":"1.21.1","type":"release",)" +
                              R"("mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient",)" +
                              R"("arguments":{"game":[],"jvm":["-DFabricMcEmu= net.minecraft.client.main.Main "]},)" +
                              R"("libraries":[{"name":"net.fabricmc:fabric-loader:0.16.9","url":)" +
                              jstr(server.url("/maven/")) +
                              (known_sha1 ? R"(,"sha1":)" + jstr(sha1_hex(loader_jar)) : std::string()) +
                              R"(},{"name":"net.fabricmc:intermediary:1.21.1","url":)" + jstr(server.url("/maven")) +
                              "}]}";
        // The address always carries the expected loader version, whatever id the profile itself
        // has. That lets a story serve a profile filed under a wrong id.
        server.on("GET", std::string("/meta/v2/versions/loader/") + kMinecraft + "/" + kLoader + "/profile/json",
                  Reply::ok(profile));
        server.on("GET", "/maven/net/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar", Reply::ok(loader_jar));
        server.on("GET", "/maven/net/fabricmc/intermediary/1.21.1/intermediary-1.21.1.jar", Reply::ok(inter_jar));
        // The published text is the digest followed by two spaces and the file name, so the digest
        // must be picked out of the line. Without a sidecar a 404 is registered, which also
        // replaces a reply set by an earlier call.
        if (sidecar) server.on("GET", kSidecarTarget, Reply::ok(sha1_hex(inter_jar) + "  intermediary-1.21.1.jar\n"));
        else server.on("GET", kSidecarTarget, Reply::status_code(404));
    }

    // Made anew for each sync, so a change of `offline` takes effect at the next one.
    ModsContext context() {
        auto d = *http_client();
        // Waits asked of the network layer end at once, which keeps the stories with failing
        // servers short.
        d.sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
        // Both service addresses point to port 1 on loopback, where no fake listens. The fake
        // server itself keeps running, so addresses already recorded in a lock or journal can
        // still be downloaded from.
        if (offline) return ModsContext{"http://127.0.0.1:1/v2", "http://127.0.0.1:1/meta", d, limiter, data,
                                        UrlPolicy{true}, kPack};
        return ModsContext{server.url("/v2"), server.url("/meta"), d, limiter, data, UrlPolicy{true}, kPack};
    }

    Result<SyncOutcome> sync(SyncOptions options = {}) {
        return rt.block_on(sync_mods(context(), mode, ProgressSink(), options));
    }

    // Replaces the player's whole list, so an empty argument removes the mods of an earlier call.
    // The order given is the order in which they are saved.
    void player_mods(const std::vector<std::tuple<std::string, std::string, bool>>& mods) {
        std::vector<PlayerMod> list;
        for (const auto& [project, version, enabled] : mods) {
            PlayerMod m;
            m.project = project;
            m.slug = project;
            m.version = version;
            m.enabled = enabled;
            list.push_back(std::move(m));
        }
        ASSERT_TRUE(save_player_mods(data, kMode, std::move(list)));
    }

    // Reading has two layers: an error when the file cannot be used, and an empty value when there
    // is no lock. Both are recorded as failures, and an empty lock is returned so the caller can
    // go on to its own checks.
    ModsLock lock() {
        auto read = read_mods_lock(mods_lock_path(data, kMode));
        EXPECT_TRUE(read && *read);
        return read && *read ? **read : ModsLock{};
    }
    // Looks at the last path component without following it, so a link left where a file should be
    // does not count as the file.
    bool has(const std::string& rel) const { return fs::is_regular_file(fs::symlink_status(instance / rel)); }
    std::string content(const std::string& rel) const { return test::read_file(instance / rel); }
    std::size_t count(const std::string& target) const { return server.count(target); }
};

const PackEntry kSodium{"mods/sodium.jar", "AANobbMI", "sodium 1"};
const PackEntry kLithium{"mods/lithium.jar", "gvQqBUqZ", "lithium 1"};
const PackEntry kServerOnly{"mods/server-only.jar", "SrvOnly1", "server", "unsupported"};

// The starting point of most stories. Of its three files the client takes two, and its one
// override is a config file, so later versions can change, drop or add something of each kind.
PackVersion pack_v1() { return {"pv1", {kSodium, kLithium, kServerOnly}, {{"config/sodium.json", "v1 config"}}}; }

std::vector<std::string> lock_paths(const ModsLock& lock) {
    std::vector<std::string> out;
    for (const auto& f : lock.files) out.push_back(f.path);
    return out;
}

// The first pack version and one enabled player mod, synced once.
void synced_with_iris(World& w) {
    w.publish_pack({pack_v1()});
    w.mod_versions = {{"IrisProj", "iris-1", "iris-1.7.jar", "iris 1"}};
    w.publish_mods();
    w.player_mods({{"IrisProj", "iris-1", true}});
    auto out = w.sync();
    ASSERT_TRUE(out) << out.error().message();
}

struct Case {
    const char* what;
    std::function<void(World&)> story;
};

// Declared early because the stories call it before its definition. The default argument has to
// stand here, as it may be given once only.
void play(World& w, bool online, std::string* refused = nullptr);

// An unreadable state counts as Applying after the failure is recorded, the answer under which
// play refuses to start the game.
InstanceState state_of(World& w) {
    auto state = read_mods_state(w.data, kMode);
    EXPECT_TRUE(state) << state.error().message();
    return state ? state->state : InstanceState::Applying;
}

TEST(ModsSyncTest, StoriesOfSyncsOverOneInstance) {
    const std::vector<Case> cases = {
        {"pack only: its client files, the loader and the lock, the pending marker gone",
         [](World& w) {
             w.publish_pack({pack_v1()});
             // The marker is set by hand to show that a finished sync clears it, which is checked
             // further down.
             ASSERT_TRUE(mark_mods_pending(w.data, kMode));
             auto out = w.sync();
             ASSERT_TRUE(out) << out.error().message();
             EXPECT_EQ(out->loader_version, kLoader);
             EXPECT_EQ(out->pack_name, "Corvath Pack");
             EXPECT_EQ(out->locked_pack.versionId, "pv1");
             EXPECT_EQ(out->locked_pack.project, kPack);
             // The pack has three files and one override. The server-only file is dropped and the
             // override is not counted, which leaves 2; the lock's file list below has the same
             // two.
             EXPECT_EQ(out->file_count, 2u);
             EXPECT_EQ(w.content("mods/sodium.jar"), "sodium 1");
             EXPECT_EQ(w.content("config/sodium.json"), "v1 config");
             EXPECT_FALSE(w.has("mods/server-only.jar"));
             EXPECT_EQ(w.count(w.cdn_target("SrvOnly1", "pv1", "server-only.jar")), 0u);
             EXPECT_FALSE(mods_pending(w.data, kMode));
             auto lock = w.lock();
             EXPECT_EQ(lock_paths(lock), (std::vector<std::string>{"mods/sodium.jar", "mods/lithium.jar"}));
             EXPECT_EQ(lock.loader.version, kLoader);
             EXPECT_EQ(lock.files[0].project, "AANobbMI");
             // The archive is kept under its own SHA-1. Offline replays and the list of an old
             // lock's overrides are both taken from this copy.
             EXPECT_TRUE(fs::exists(mrpack_cache_path(w.data, lock.pack->mrpackSha1)));
             const std::string id = install::fabric_profile_id(kLoader, kMinecraft);
             EXPECT_TRUE(install::load_saved_fabric_profile(w.data, kMinecraft, kLoader).has_value());
             EXPECT_EQ(test::read_file(shared_libraries_dir(w.data) /
                                       "net/fabricmc/intermediary/1.21.1/intermediary-1.21.1.jar"),
                       "intermediary jar");
         }},
        {"pack plus player mods: resolved at their versions, a mod the pack ships skipped",
         [](World& w) {
             w.publish_pack({pack_v1()});
             // The newer iris-2 comes first in the answer, while the player's list names iris-1.
             // Taking the first version would install iris-1.8.jar.
             w.mod_versions = {{"IrisProj", "iris-2", "iris-1.8.jar", "iris 2"},
                               {"IrisProj", "iris-1", "iris-1.7.jar", "iris 1"}};
             w.publish_mods();
             // The pack already ships project AANobbMI as sodium.jar. The made-up version
             // "whatever" would not resolve, so the sync passing with no request for that project
             // shows that the skip comes before the look-up.
             w.player_mods({{"IrisProj", "iris-1", true}, {"AANobbMI", "whatever", true}});
             auto out = w.sync();
             ASSERT_TRUE(out) << out.error().message();
             EXPECT_EQ(w.content("mods/iris-1.7.jar"), "iris 1");
             auto lock = w.lock();
             ASSERT_EQ(lock.files.size(), 3u);
             EXPECT_EQ(lock.files[2].origin, FileOrigin::Player);
             EXPECT_EQ(lock.files[2].version, "iris-1");
             EXPECT_EQ(w.count(w.mod_versions_target("AANobbMI")), 0u);
         }},
        {"a mod disabled since the last sync: one rename, nothing fetched",
         [](World& w) {
             ASSERT_NO_FATAL_FAILURE(synced_with_iris(w));
             ASSERT_TRUE(set_mod_enabled(w.data, kMode, "IrisProj", false));
             // Marks the point in the request log after the first sync, so its downloads are not
             // held against the second one.
             const auto before = w.server.requests().size();
             ASSERT_TRUE(w.sync());
             EXPECT_FALSE(w.has("mods/iris-1.7.jar"));
             EXPECT_EQ(w.content("mods/iris-1.7.jar.disabled"), "iris 1");
             // Asking for version lists is still allowed. What must not appear is a download from
             // the CDN or of the pack archive, because the jar can be renamed in place.
             for (const auto& t : w.server.targets_since(before)) {
                 EXPECT_EQ(t.find("/data/"), std::string::npos) << t;
                 EXPECT_EQ(t.find("/packs/"), std::string::npos) << t;
             }
         }},
        {"the same pack twice: not fetched again, overrides extracted once, nothing written",
         [](World& w) {
             w.publish_pack({pack_v1()});
             ASSERT_TRUE(w.sync());
             // The edit is a probe: if the overrides were extracted a second time, the file would
             // hold "v1 config" again.
             test::write_file(w.instance / "config/sodium.json", "player's edit");
             // Each file a sync could write is a new file once written (it is
             // renamed in place), and each folder it could write in changes.
             auto profile = install::fabric_profile_path(w.data, install::fabric_profile_id(kLoader, kMinecraft));
             ASSERT_TRUE(profile);
             const std::vector<fs::path> watched = {mods_lock_path(w.data, kMode), *profile, w.instance,
                                                    w.instance / "mods", profile->parent_path()};
             // Inode and modification time together catch both ways of writing. A file replaced by
             // rename has a new inode even with equal content, and creating, renaming or deleting
             // something in a folder changes that folder's time, which also shows temporaries that
             // came and went.
             auto stamps = [&] {
                 std::vector<std::string> out;
                 for (const auto& path : watched) {
                     struct stat st {};
                     EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
                     out.push_back(fmt::format("{} {} {}.{}", path.string(), st.st_ino, st.st_mtim.tv_sec,
                                               st.st_mtim.tv_nsec));
                 }
                 return out;
             };
             const auto before = stamps();
             ASSERT_TRUE(w.sync());
             EXPECT_EQ(stamps(), before);
             EXPECT_EQ(w.content("config/sodium.json"), "player's edit");
             EXPECT_EQ(w.count("/packs/pv1.mrpack"), 1u);
             EXPECT_EQ(w.count(w.cdn_target("AANobbMI", "pv1", "sodium.jar")), 1u);
         }},
        {"a new pack version: its files replace the old ones, the player's and hand-dropped jars stay",
         [](World& w) {
             ASSERT_NO_FATAL_FAILURE(synced_with_iris(w));
             test::write_file(w.instance / "mods/by-hand.jar", "mine");
             // Unlike in the story before, the new version ships this config itself, so the pack's
             // content takes the place of the edit.
             test::write_file(w.instance / "config/sodium.json", "player's edit");
             // The project is the same and the file name is new, so sodium.jar has to go, or the
             // game would load two versions of one mod. Lithium is unchanged and the lock keeps it
             // where it is.
             PackVersion v2{"pv2", {{"mods/sodium-2.jar", "AANobbMI", "sodium 2"}, kLithium},
                            {{"config/sodium.json", "v2 config"}}};
             w.publish_pack({v2, pack_v1()});
             auto out = w.sync();
             ASSERT_TRUE(out) << out.error().message();
             // Gone because the old lock named it and the new one does not. by-hand.jar is named
             // by neither, which is why it stays.
             EXPECT_FALSE(w.has("mods/sodium.jar"));
             EXPECT_EQ(w.content("mods/sodium-2.jar"), "sodium 2");
             EXPECT_EQ(w.content("mods/lithium.jar"), "lithium 1");
             EXPECT_EQ(w.content("mods/iris-1.7.jar"), "iris 1");
             EXPECT_EQ(w.content("mods/by-hand.jar"), "mine");
             EXPECT_EQ(w.content("config/sodium.json"), "v2 config");
             EXPECT_EQ(w.lock().pack->versionId, "pv2");
         }},
        {"Modrinth and Fabric unreachable: the cached pack, the saved profile and the locked player files are replayed",
         [](World& w) {
             ASSERT_NO_FATAL_FAILURE(synced_with_iris(w));
             // The servers answer, but with 503, so the services count as unreachable. Each of the
             // three has its own fallback, and the three log lines below show that each was used.
             w.server.on("GET", w.pack_versions_target(), Reply::status_code(503));
             w.server.on("GET", w.mod_versions_target("IrisProj"), Reply::status_code(503));
             w.server.on("GET", std::string("/meta/v2/versions/loader/") + kMinecraft + "/" + kLoader + "/profile/json",
                         Reply::status_code(503));
             test::LogCapture logs;
             auto out = w.sync();
             ASSERT_TRUE(out) << out.error().message();
             EXPECT_EQ(out->locked_pack.versionId, "pv1");
             auto lock = w.lock();
             ASSERT_EQ(lock.files.size(), 3u);
             // An outage does not tell whether the version still exists, so the replayed file is
             // not marked stale. The story of a pinned version gone shows the other case.
             EXPECT_FALSE(lock.files[2].stale);
             EXPECT_FALSE(logs.matching("replaying the cached pack").empty());
             EXPECT_FALSE(logs.matching("Modrinth unreachable, replaying the lock").empty());
             EXPECT_FALSE(logs.matching("Fabric meta unreachable, using the saved profile").empty());
             // Made for another game version, the lock is never replayed.
             w.mode.minecraft = "1.21.2";
             auto other = w.sync();
             ASSERT_FALSE(other);
             EXPECT_TRUE(other.error().is(CoreError::Kind::HttpStatus)) << other.error().message();
         }},
        {"Fabric answers with another profile: the saved one is used, and the log says it was no outage",
         [](World& w) {
             ASSERT_NO_FATAL_FAILURE(synced_with_iris(w));
             // A valid answer with status 200, but for another loader and game version. It must
             // not overwrite the saved profile, and the log must not call it an outage.
             w.server.on("GET", std::string("/meta/v2/versions/loader/") + kMinecraft + "/" + kLoader + "/profile/json",
                         Reply::ok(R"({"id":"fabric-loader-0.1.0-1.0","inheritsFrom":"1.0","mainClass":"Evil","libraries":[]})"));
             test::LogCapture logs;
             ASSERT_TRUE(w.sync());
             EXPECT_TRUE(logs.matching("Fabric meta unreachable").empty());
             EXPECT_EQ(logs.matching("Fabric meta answered with another profile, using the saved profile").size(), 1u);
             auto saved = install::load_saved_fabric_profile(w.data, kMinecraft, kLoader);
             ASSERT_TRUE(saved);
             EXPECT_EQ(saved->id, install::fabric_profile_id(kLoader, kMinecraft));
         }},
        {"a pinned version gone: kept stale when installed, else listed unresolved",
         [](World& w) {
             w.publish_pack({pack_v1()});
             w.mod_versions = {{"IrisProj", "iris-1", "iris-1.7.jar", "iris 1"},
                               {"ModMenu1", "mm-2", "modmenu.jar", "modmenu 2"}};
             w.publish_mods();
             // Both mods are pinned. iris-1 is in its list, mm-1 is not since that list has just
             // mm-2, so the first sync installs one and names the other as unresolved without
             // failing.
             w.player_mods({{"IrisProj", "iris-1", true}, {"ModMenu1", "mm-1", true}});
             ASSERT_TRUE(w.sync());
             EXPECT_EQ(w.lock().unresolved, std::vector<std::string>{"ModMenu1"});
             // Now iris-1 has left its list too. The difference from ModMenu1 is that its jar is
             // already installed and locked, so it is kept and marked stale rather than replaced
             // by iris-3.
             w.mod_versions = {{"IrisProj", "iris-3", "iris-1.9.jar", "iris 3"},
                               {"ModMenu1", "mm-2", "modmenu.jar", "modmenu 2"}};
             w.publish_mods();
             ASSERT_TRUE(w.sync());
             auto lock = w.lock();
             ASSERT_EQ(lock.files.size(), 3u);
             EXPECT_EQ(lock.files[2].path, "mods/iris-1.7.jar");
             EXPECT_TRUE(lock.files[2].stale);
             EXPECT_EQ(w.content("mods/iris-1.7.jar"), "iris 1");
         }},
        {"a corrupt lock is refused and left alone, then rebuilt on request",
         [](World& w) {
             w.publish_pack({pack_v1()});
             // JSON cut off after its first key. A lock like this cannot tell which files the
             // launcher placed, so a plain sync must not guess by treating it as absent.
             test::write_file(mods_lock_path(w.data, kMode), "{\"schema\":");
             auto refused = w.sync();
             ASSERT_FALSE(refused);
             EXPECT_EQ(refused.error().code(), "invalid_data");
             EXPECT_EQ(test::read_file(mods_lock_path(w.data, kMode)), "{\"schema\":");
             EXPECT_FALSE(w.has("mods/sodium.jar"));
             // The option's flag asks for a rebuild. The unreadable lock is moved to a ".broken"
             // name, so its bytes are still there to look at.
             auto rebuilt = w.sync(SyncOptions{true});
             ASSERT_TRUE(rebuilt) << rebuilt.error().message();
             EXPECT_EQ(test::read_file(w.instance / "mods.lock.json.broken"), "{\"schema\":");
             EXPECT_EQ(w.lock().files.size(), 2u);
         }},
        {"a kept file without a source that changed on disk: refused, then dropped by a rebuild",
         [](World& w) {
             w.publish_pack({pack_v1()});
             ASSERT_TRUE(w.sync());
             auto lock = w.lock();
             // An entry with no address, so the file on disk is its single source. The digest is
             // that of "lost", while the disk gets "changed" below, and the 503 on its project
             // rules out finding an address again.
             lock.files.push_back(LockFile{"mods/lost.jar", sha1_hex("lost"), 4, std::nullopt, FileOrigin::Player,
                                           "LostProj", "l-1", false});
             ASSERT_TRUE(write_mods_lock(mods_lock_path(w.data, kMode), lock));
             test::write_file(w.instance / "mods/lost.jar", "changed");
             w.player_mods({{"LostProj", "l-1", true}});
             w.server.on("GET", w.mod_versions_target("LostProj"), Reply::status_code(503));
             auto refused = w.sync();
             ASSERT_FALSE(refused);
             EXPECT_EQ(refused.error().message(),
                       "mods error: mods/lost.jar is missing and its source is not known; repair the instance");
             // The rebuild does not lean on the old lock. LostProj cannot be resolved from the
             // network either, so it ends in the unresolved list and not among the files.
             auto rebuilt = w.sync(SyncOptions{true});
             ASSERT_TRUE(rebuilt) << rebuilt.error().message();
             EXPECT_EQ(w.lock().unresolved, std::vector<std::string>{"LostProj"});
             EXPECT_EQ(lock_paths(w.lock()), (std::vector<std::string>{"mods/sodium.jar", "mods/lithium.jar"}));
         }},
        {"a hostile old lock: refused before anything is touched, outside or in",
         [](World& w) {
             w.publish_pack({pack_v1()});
             const fs::path outside = w.tmp.path() / "outside";
             test::write_file(outside / "victim.jar", "keep me");
             // Counted from data/instances/survie, three parent steps lead to the temporary folder
             // and so to outside/victim.jar. The entry holds that file's real digest and belongs
             // to no current pack, so it would be due for removal if the path itself were not
             // refused.
             for (const std::string path : {"../../../outside/victim.jar", "/etc/hostname", "mods/../../x.jar"}) {
                 SCOPED_TRACE(path);
                 ModsLock lock;
                 lock.minecraft = kMinecraft;
                 lock.loader = {"fabric", kLoader};
                 lock.files.push_back(LockFile{path, sha1_hex("keep me"), 7, std::nullopt, FileOrigin::Pack});
                 ASSERT_TRUE(write_mods_lock(mods_lock_path(w.data, kMode), lock));
                 auto out = w.sync();
                 ASSERT_FALSE(out);
                 EXPECT_EQ(out.error().code(), "invalid_data") << out.error().message();
                 EXPECT_EQ(test::read_file(outside / "victim.jar"), "keep me");
                 EXPECT_FALSE(w.has("mods/sodium.jar"));
             }
             // A mods folder that is a link out of the instance: nothing goes through it.
             fs::remove(mods_lock_path(w.data, kMode));
             fs::create_directories(w.instance);
             fs::create_directory_symlink(outside, w.instance / "mods");
             // This path is clean as text and passes the lock's path check. What has to stop the
             // sync is the look at the real folders, where "mods" turns out to be a link.
             ModsLock lock;
             lock.minecraft = kMinecraft;
             lock.loader = {"fabric", kLoader};
             lock.files.push_back(LockFile{"mods/victim.jar", sha1_hex("keep me"), 7, std::nullopt, FileOrigin::Pack});
             ASSERT_TRUE(write_mods_lock(mods_lock_path(w.data, kMode), lock));
             EXPECT_FALSE(w.sync());
             // The listing also catches something added: neither a pack jar nor a temporary may
             // have been written through the link.
             EXPECT_EQ(test::names_in(outside), std::vector<fs::path>{"victim.jar"});
             EXPECT_EQ(test::read_file(outside / "victim.jar"), "keep me");
         }},
        {"a profile filed under another id is refused, nothing of it installed",
         [](World& w) {
             w.publish_pack({pack_v1()});
             // Replaces the profile the constructor served, at the same address, with one that
             // calls itself something else. Its id would name a folder under the shared versions.
             w.serve_loader("fabric-loader-evil", true, true);
             auto out = w.sync();
             ASSERT_FALSE(out);
             EXPECT_EQ(out.error().code(), "invalid_data") << out.error().message();
             EXPECT_FALSE(fs::exists(shared_versions_dir(w.data) / "fabric-loader-evil"));
             // No library was fetched either, so the id is checked before the profile's contents
             // are acted on.
             EXPECT_FALSE(fs::exists(shared_libraries_dir(w.data)));
             EXPECT_FALSE(fs::exists(mods_lock_path(w.data, kMode)));
         }},
        {"a library without SHA-1 and no published one: integrity failure, no jar",
         [](World& w) {
             w.publish_pack({pack_v1()});
             // The sidecar now answers 404, so there is no digest to hold the intermediary jar to.
             // The sync must fail rather than install a jar it could not check.
             w.serve_loader(install::fabric_profile_id(kLoader, kMinecraft), false, true);
             auto out = w.sync();
             ASSERT_FALSE(out);
             EXPECT_EQ(out.error().code(), "integrity") << out.error().message();
             EXPECT_FALSE(fs::exists(shared_libraries_dir(w.data) / "net/fabricmc/intermediary"));
             EXPECT_FALSE(fs::exists(mods_lock_path(w.data, kMode)));
         }},
        {"a loader version that is not a plain version: refused before any request for it",
         [](World& w) {
             PackVersion evil = pack_v1();
             // The loader version comes from the pack's index and would become part of a request
             // and of a folder name. It has to be refused while it is still plain text.
             evil.loader = "../../../x";
             w.publish_pack({evil});
             auto out = w.sync();
             ASSERT_FALSE(out);
             EXPECT_EQ(out.error().code(), "invalid_data") << out.error().message();
             // Searching the whole request log shows that the metadata service was not even asked
             // with that value.
             for (const auto& r : w.server.requests()) EXPECT_EQ(r.target.find("/meta/"), std::string::npos);
             EXPECT_FALSE(fs::exists(shared_versions_dir(w.data)));
         }},
        {"an earlier build's record: the files its sync placed go, the player's stay, the marker goes",
         [](World& w) {
             ASSERT_NO_FATAL_FAILURE(synced_with_iris(w));
             // It placed extra.jar and was on its way to by-hand.jar, where the player's own jar stands.
             ModsLock towards = w.lock();
             // The record describes where that sync was heading: the current lock plus two jars.
             // On disk extra.jar matches its digest and so was placed by the sync, while
             // by-hand.jar holds "mine" instead of "theirs" and so is the player's.
             towards.files.push_back(LockFile{"mods/extra.jar", sha1_hex("extra"), 5, "x", FileOrigin::Pack});
             towards.files.push_back(LockFile{"mods/by-hand.jar", sha1_hex("theirs"), 6, "x", FileOrigin::Pack});
             // A lock's text in the pending file means a sync was under way, whereas
             // mark_mods_pending just notes waiting changes. That is why the state reads Applying
             // here.
             test::write_file(mods_pending_path(w.data, kMode), mods_lock_text(towards));
             test::write_file(w.instance / "mods/extra.jar", "extra");
             test::write_file(w.instance / "mods/by-hand.jar", "mine");
             EXPECT_EQ(state_of(w), InstanceState::Applying);
             auto out = w.sync();
             ASSERT_TRUE(out) << out.error().message();
             EXPECT_FALSE(w.has("mods/extra.jar"));
             EXPECT_EQ(w.content("mods/by-hand.jar"), "mine");
             EXPECT_EQ(w.content("mods/sodium.jar"), "sodium 1");
             EXPECT_FALSE(mods_pending(w.data, kMode));
             EXPECT_EQ(state_of(w), InstanceState::Settled);
         }},
        {"overrides refused: nothing of the update applied, nothing marked",
         [](World& w) {
             ASSERT_NO_FATAL_FAILURE(synced_with_iris(w));
             // The version has a harmless new jar and an override at a reserved path. The whole
             // update is refused because of the override, so the jar must not be placed or even
             // asked for.
             PackVersion refused{"pv2", {{"mods/extra.jar", "Extra001", "extra"}}, {{"mods.json", "{}"}}};
             w.publish_pack({refused, pack_v1()});
             auto out = w.sync();
             ASSERT_FALSE(out);
             EXPECT_EQ(out.error().message(), "invalid data: unsafe path in modpack: mods.json");
             EXPECT_FALSE(w.has("mods/extra.jar"));
             EXPECT_EQ(w.content("mods/sodium.jar"), "sodium 1");
             EXPECT_FALSE(mods_pending(w.data, kMode));
             // A count of 0 shows the order: the overrides' paths are checked before any of the
             // pack's files are downloaded.
             EXPECT_EQ(w.count(w.cdn_target("Extra001", "pv2", "extra.jar")), 0u);
         }},
        {"what a killed run left (the lock's write, an override's, a mod's download, the staging) goes with the next "
         "sync; the player's own files stay",
         [](World& w) {
             ASSERT_NO_FATAL_FAILURE(synced_with_iris(w));
             // A kill leaves a temporary unlocked: the same as one made and let go.
             const std::vector<fs::path> left = {
                 temporary_path_for(w.instance / "mods.lock.json"),
                 temporary_path_for(w.instance / "config" / "sodium.json"),
                 temporary_path_for(w.instance / "mods" / "iris-1.7.jar"),
                 sync_staging_dir(w.data, kMode) / "overrides" / "config" / "sodium.json",
                 temporary_path_for(sync_staging_dir(w.data, kMode) / "file-0"),
             };
             // Each path holds half a write. They lie beside the lock, an override and a mod, and
             // in the staging folder, which are the places a sync writes to.
             for (const auto& path : left) test::write_file(path, "half");
             // These names end in ".part" too but do not have the form of the launcher's
             // temporaries. A clean-up that went by the ending alone would delete the player's
             // files.
             test::write_file(w.instance / "mods" / "notes.part", "mine");
             test::write_file(w.instance / "config" / "sodium.json.old.part", "mine too");
             auto out = w.sync();
             ASSERT_TRUE(out) << out.error().message();
             for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
             EXPECT_FALSE(fs::exists(sync_staging_dir(w.data, kMode)));
             EXPECT_EQ(w.content("mods/notes.part"), "mine");
             EXPECT_EQ(w.content("config/sodium.json.old.part"), "mine too");
             EXPECT_EQ(w.content("mods/iris-1.7.jar"), "iris 1");
         }},
        {"an index with its digests in capitals: nothing fetched twice",
         [](World& w) {
             PackVersion v = pack_v1();
             // The digests computed from disk are in lower case. Compared as plain text with the
             // index they would differ each time, and the second sync would download the jars
             // again.
             v.capitals = true;
             w.publish_pack({v});
             ASSERT_TRUE(w.sync());
             ASSERT_TRUE(w.sync());
             EXPECT_EQ(w.count(w.cdn_target("AANobbMI", "pv1", "sodium.jar")), 1u);
             EXPECT_EQ(w.content("mods/sodium.jar"), "sodium 1");
         }},
        {"a player mod's address off https: refused like any download's",
         [](World& w) {
             w.publish_pack({pack_v1()});
             // UrlPolicy{true} opens plain http for loopback alone, so this host is still refused.
             // The address comes from Modrinth's answer and not from the pack, and must pass the
             // same check.
             w.mod_versions = {{"IrisProj", "iris-1", "iris-1.7.jar", "iris 1", "http://cdn.example.com/iris-1.7.jar"}};
             w.publish_mods();
             w.player_mods({{"IrisProj", "iris-1", true}});
             auto out = w.sync();
             ASSERT_FALSE(out);
             EXPECT_EQ(out.error().code(), "invalid_data");
             EXPECT_NE(out.error().message().find("http://cdn.example.com/iris-1.7.jar"), std::string::npos)
                 << out.error().message();
             EXPECT_FALSE(w.has("mods/iris-1.7.jar"));
         }},
        {"the repository's digest kept: no request for it while the jar is in place, offline too",
         [](World& w) {
             w.publish_pack({pack_v1()});
             ASSERT_TRUE(w.sync());
             // One request at the first sync. The digest is remembered with the installation, so
             // the next syncs can check the jar in place without asking the repository.
             EXPECT_EQ(w.count(World::kSidecarTarget), 1u);
             ASSERT_TRUE(w.sync());
             EXPECT_EQ(w.count(World::kSidecarTarget), 1u);
             // Modrinth, Fabric's metadata and the Maven all gone.
             for (const std::string& target :
                  {w.pack_versions_target(), std::string(World::kSidecarTarget),
                   std::string("/meta/v2/versions/loader/") + kMinecraft + "/" + kLoader + "/profile/json",
                   std::string("/maven/net/fabricmc/intermediary/1.21.1/intermediary-1.21.1.jar")})
                 w.server.on("GET", target, Reply::status_code(503));
             // With the sidecar answering 503, this sync would fail if it needed the digest again,
             // so its success shows more than the count does.
             auto offline = w.sync();
             ASSERT_TRUE(offline) << offline.error().message();
             EXPECT_EQ(w.count(World::kSidecarTarget), 1u);
             // A jar no longer in place is checked against a digest asked for again.
             const fs::path jar = shared_libraries_dir(w.data) / "net/fabricmc/intermediary/1.21.1/intermediary-1.21.1.jar";
             // Deleting the jar ends the case in which the kept digest suffices. The loader's
             // replies are restored because both jar and sidecar are needed now; the pack's list
             // stays at 503 and is replayed from the cache.
             fs::remove(jar);
             w.serve_loader(install::fabric_profile_id(kLoader, kMinecraft), true, true);
             ASSERT_TRUE(w.sync());
             EXPECT_EQ(w.count(World::kSidecarTarget), 2u);
             EXPECT_EQ(test::read_file(jar), "intermediary jar");
         }},
        {"disabling a mod onto the player's own .jar.disabled: theirs set aside",
         [](World& w) {
             ASSERT_NO_FATAL_FAILURE(synced_with_iris(w));
             // The player's file stands exactly where the rename will put the disabled jar. A
             // plain rename would overwrite it without notice.
             test::write_file(w.instance / "mods/iris-1.7.jar.disabled", "player's copy");
             ASSERT_TRUE(set_mod_enabled(w.data, kMode, "IrisProj", false));
             ASSERT_TRUE(w.sync());
             EXPECT_EQ(w.content("mods/iris-1.7.jar.disabled"), "iris 1");
             EXPECT_EQ(w.content("mods/iris-1.7.jar.disabled.player"), "player's copy");
             EXPECT_FALSE(w.has("mods/iris-1.7.jar"));
             // Shows that the copy set aside does not disturb the next start: the state is
             // Settled, so no sync runs, and the files are compared with the lock.
             ASSERT_NO_FATAL_FAILURE(play(w, false));
         }},
        {"a player mod over a jar dropped by hand, then its removal: the hand jar survives aside",
         [](World& w) {
             w.publish_pack({pack_v1()});
             // Written before the first sync, so no lock has ever named this path and its content
             // must be taken as the player's.
             test::write_file(w.instance / "mods/iris-1.7.jar", "by hand");
             w.mod_versions = {{"IrisProj", "iris-1", "iris-1.7.jar", "iris 1"}};
             w.publish_mods();
             w.player_mods({{"IrisProj", "iris-1", true}});
             test::LogCapture logs;
             ASSERT_TRUE(w.sync());
             EXPECT_EQ(w.content("mods/iris-1.7.jar"), "iris 1");
             EXPECT_EQ(w.content("mods/iris-1.7.jar.player"), "by hand");
             EXPECT_EQ(logs.matching("kept the player's file aside").size(), 1u);
             // With the list empty the launcher's jar is removed. The copy aside stays under its
             // ".player" name and is not put back, so the game does not load it.
             w.player_mods({});
             ASSERT_TRUE(w.sync());
             EXPECT_FALSE(w.has("mods/iris-1.7.jar"));
             EXPECT_EQ(w.content("mods/iris-1.7.jar.player"), "by hand");
             ASSERT_NO_FATAL_FAILURE(play(w, true));
         }},
        {"the first install over an import at a pack path: theirs set aside, an empty file simply replaced",
         [](World& w) {
             PackVersion v = pack_v1();
             v.files.push_back({"resourcepacks/corvath.zip", "RPack001", "pack's resources"});
             w.publish_pack({v});
             test::write_file(w.instance / "resourcepacks/corvath.zip", "imported");
             // An empty file holds nothing worth keeping, so it is replaced without leaving a
             // ".player" copy, unlike the imported archive beside it.
             test::write_file(w.instance / "mods/lithium.jar", "");
             auto out = w.sync();
             ASSERT_TRUE(out) << out.error().message();
             EXPECT_EQ(w.content("resourcepacks/corvath.zip"), "pack's resources");
             EXPECT_EQ(w.content("resourcepacks/corvath.zip.player"), "imported");
             EXPECT_EQ(w.content("mods/lithium.jar"), "lithium 1");
             EXPECT_FALSE(w.has("mods/lithium.jar.player"));
             ASSERT_NO_FATAL_FAILURE(play(w, false));
         }},
        {"a lock written before overrides were tracked: derived from the cached pack, a dropped override jar goes",
         [](World& w) {
             PackVersion v1 = pack_v1();
             v1.overrides["mods/ov.jar"] = "override jar";
             w.publish_pack({v1});
             ASSERT_TRUE(w.sync());
             // The player edited the config the pack placed: it is theirs from then on.
             test::write_file(w.instance / "config/sodium.json", "player's edit");
             std::string text = test::read_file(mods_lock_path(w.data, kMode));
             // Cuts the lock's text before the overrides key and closes the object again, which
             // gives a lock from before that key existed. This needs the key to be the last one
             // written; the assertion on `at` notices when the text looks different.
             const auto at = text.find(",\n  \"overrides\"");
             ASSERT_NE(at, std::string::npos);
             text = text.substr(0, at) + "\n}";
             test::write_file(mods_lock_path(w.data, kMode), text);
             ASSERT_FALSE(w.lock().overrides);
             // A sync of the same version writes the list it derived.
             ASSERT_TRUE(w.sync());
             ASSERT_TRUE(w.lock().overrides);
             // The pack has two overrides, but the edited config no longer matches the pack's
             // bytes and is left out as the player's. Only mods/ov.jar can still be recognised as
             // placed by the pack.
             ASSERT_EQ(w.lock().overrides->size(), 1u);
             EXPECT_EQ(w.lock().overrides->at(0).path, "mods/ov.jar");
             // Puts the old form back, so the next update must derive the list again instead of
             // reading the one just written.
             test::write_file(mods_lock_path(w.data, kMode), text);
             PackVersion v2{"pv2", {kSodium, kLithium}, {{"config/sodium.json", "v2 config"}}};
             w.publish_pack({v2, v1});
             ASSERT_TRUE(w.sync());
             EXPECT_FALSE(w.has("mods/ov.jar"));
             EXPECT_EQ(w.content("config/sodium.json"), "v2 config");
             // Follows from the derived list: the config was not counted as the pack's, so its
             // content is set aside before v2's is placed.
             EXPECT_EQ(w.content("config/sodium.json.player"), "player's edit");
             ASSERT_NO_FATAL_FAILURE(play(w, true));
             // Without the cached pack, nothing is derived: the file stays.
             PackVersion v3{"pv3", {kSodium, kLithium}, {}};
             w.publish_pack({v3, v2});
             test::write_file(w.instance / "config/other.json", "x");
             ModsLock old = w.lock();
             // No list in the lock and no cached archive to derive one from. pv3 ships no
             // overrides, yet the config of pv2 stays, because nothing shows any more that the
             // pack placed it.
             old.overrides.reset();
             ASSERT_TRUE(write_mods_lock(mods_lock_path(w.data, kMode), old));
             fs::remove(mrpack_cache_path(w.data, old.pack->mrpackSha1));
             ASSERT_TRUE(w.sync());
             EXPECT_EQ(w.content("config/sodium.json"), "v2 config");
             ASSERT_NO_FATAL_FAILURE(play(w, false));
         }},
        {"an instance linked onto another file system updates like any other",
         [](World& w) {
             // An absolute prefix puts the folder on the memory file system.
             TempDir elsewhere("/dev/shm/corv-linked");
             // A rename works within one file system only. The device numbers are compared first,
             // since with equal ones the story would pass without testing anything.
             struct stat here{}, there{};
             ASSERT_EQ(::stat(w.tmp.path().c_str(), &here), 0);
             ASSERT_EQ(::stat(elsewhere.path().c_str(), &there), 0);
             if (here.st_dev == there.st_dev) {
                 std::cout << "[ skipped ] /dev/shm is on the test folder's file system\n";
                 return;
             }
             fs::create_directories(w.instance.parent_path());
             // Here the instance folder itself is the link, which is accepted. Links further down
             // inside an instance are refused in other stories.
             fs::create_directory_symlink(elsewhere.path(), w.instance);
             ASSERT_NO_FATAL_FAILURE(synced_with_iris(w));
             PackVersion v2{"pv2", {{"mods/sodium-2.jar", "AANobbMI", "sodium 2"}, kLithium}, {}};
             w.publish_pack({v2, pack_v1()});
             auto out = w.sync();
             ASSERT_TRUE(out) << out.error().message();
             // Read through the real folder and not through the link, so it is certain that the
             // files ended up on the other file system.
             EXPECT_EQ(test::read_file(elsewhere.path() / "mods/sodium-2.jar"), "sodium 2");
             EXPECT_FALSE(fs::exists(elsewhere.path() / "mods/sodium.jar"));
             ASSERT_NO_FATAL_FAILURE(play(w, false));
         }},
        {"a config the game rewrites, shipped by three more versions: one copy kept, the last one the game wrote",
         [](World& w) {
             w.publish_pack({pack_v1()});
             ASSERT_TRUE(w.sync());
             std::vector<PackVersion> published{pack_v1()};
             for (const std::string id : {"pv2", "pv3", "pv4"}) {
                 SCOPED_TRACE(id);
                 // Plays the game rewriting its config between two versions, with a text that
                 // differs each time so that the copies can be told apart.
                 test::write_file(w.instance / "config/sodium.json", "the game's " + id);
                 // The newest version goes to the front, because the published list is read newest
                 // first. The earlier ones stay published.
                 published.insert(published.begin(),
                                  PackVersion{id, {kSodium, kLithium}, {{"config/sodium.json", id + " config"}}});
                 w.publish_pack(published);
                 auto out = w.sync();
                 ASSERT_TRUE(out) << out.error().message();
                 EXPECT_EQ(w.content("config/sodium.json"), id + " config");
                 // At pv3 the copy still holds "the game's pv2" and is replaced by "the game's
                 // pv3". The path was the pack's from the start, so the copies come from the game
                 // and one is enough.
                 EXPECT_EQ(w.content("config/sodium.json.player"), "the game's " + id);
                 EXPECT_FALSE(w.has("config/sodium.json.player.2"));
             }
             ASSERT_NO_FATAL_FAILURE(play(w, false));
         }},
        {"the player's own file where a version starts shipping one, which the game rewrites, and two more "
         "versions: the player's bytes survive, and the game's have one copy",
         [](World& w) {
             w.publish_pack({pack_v1()});
             ASSERT_TRUE(w.sync());
             // Written while the pack does not ship this path, which makes it the player's own
             // file. Its copy must outlast the copies of what the game writes later.
             test::write_file(w.instance / "config/mine.json", "the player's own");
             std::vector<PackVersion> published{pack_v1()};
             for (const std::string id : {"pv2", "pv3", "pv4"}) {
                 SCOPED_TRACE(id);
                 // published[0] is still the version before this round. At pv3 the file gets "the
                 // game's pv2", and after the insertion below the same version is found at
                 // published[1].
                 if (id != "pv2") test::write_file(w.instance / "config/mine.json", "the game's " + published[0].id);
                 published.insert(published.begin(), PackVersion{id, {kSodium, kLithium}, {{"config/mine.json", id}}});
                 w.publish_pack(published);
                 auto out = w.sync();
                 ASSERT_TRUE(out) << out.error().message();
                 EXPECT_EQ(w.content("config/mine.json"), id);
                 EXPECT_EQ(w.content("config/mine.json.player"), "the player's own");
                 if (id != "pv2") {
                     // The first copy is of the player's own file and keeps its name, so the
                     // game's rewrites go to ".player.2". That second copy is replaced at pv4
                     // instead of leading to a third.
                     EXPECT_EQ(w.content("config/mine.json.player.2"), "the game's " + published[1].id);
                 }
                 EXPECT_FALSE(w.has("config/mine.json.player.3"));
             }
             // The same at a path of the index: a jar of the player's own,
             // where a version starts shipping one that the player changes.
             test::write_file(w.instance / "mods/extra.jar", "the player's jar");
             for (const std::string id : {"pv5", "pv6", "pv7"}) {
                 SCOPED_TRACE(id);
                 if (id != "pv5") test::write_file(w.instance / "mods/extra.jar", "changed after " + published[0].id);
                 // These versions ship the jar in the index and no longer have the config
                 // override, so the same rule is tested on files that are downloaded rather than
                 // extracted.
                 published.insert(published.begin(),
                                  PackVersion{id, {kSodium, kLithium, {"mods/extra.jar", "ExtraPrj", "extra " + id}}, {}});
                 w.publish_pack(published);
                 auto out = w.sync();
                 ASSERT_TRUE(out) << out.error().message();
                 EXPECT_EQ(w.content("mods/extra.jar"), "extra " + id);
                 EXPECT_EQ(w.content("mods/extra.jar.player"), "the player's jar");
                 if (id != "pv5") {
                     EXPECT_EQ(w.content("mods/extra.jar.player.2"), "changed after " + published[1].id);
                 }
                 EXPECT_FALSE(w.has("mods/extra.jar.player.3"));
             }
             ASSERT_NO_FATAL_FAILURE(play(w, false));
         }},
        {"only pre-releases of the pack and no lock: the sync ends with the pack's error",
         [](World& w) {
             PackVersion beta = pack_v1();
             // The one published version is a beta, which the sync does not take. Without a lock
             // there is no earlier pack to fall back on either.
             beta.type = "beta";
             w.publish_pack({beta});
             auto out = w.sync();
             ASSERT_FALSE(out);
             EXPECT_EQ(out.error().message(), "mods error: no stable release of PackProj for Minecraft 1.21.1");
         }},
    };
    // Each story gets a fresh World, so no server reply, file or player list carries over to the
    // next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        c.story(w);
    }
}

// The files below `root`, each with the SHA-1 of its content (a link as its target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Taken before and after an update to show that a folder did not change at all. A root that
    // does not exist gives an empty map instead of an error, and empty folders leave no entry.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[rel] = sha1_hex(test::read_file(it->path()));
    }
    return out;
}

// What a play does before it starts the game: a sync when the player's
// changes wait or the instance was left Applying an update. When that sync
// fails, the game starts as it is with changes waiting, and never from an
// instance still Applying: the play is refused, with the sync's error
// in `refused` (a failure when none is expected). Then the game's files are
// exactly the lock's: each as locked, and no other jar in "mods/" than the
// player's own.
void play(World& w, bool online, std::string* refused) {
    // Being offline concerns the play's own sync. The flag is cleared again on both paths, so
    // syncs the caller makes later are not affected.
    w.offline = !online;
    // A settled instance starts without a sync, so a play that passes offline here may have needed
    // no network at all.
    if (state_of(w) != InstanceState::Settled) {
        auto synced = w.sync();
        w.offline = false;
        // The state is read again after the failed sync, because it decides: still Applying means
        // files between two versions and no start, while waiting changes just mean that an older
        // but whole set is played.
        if (!synced && state_of(w) == InstanceState::Applying) {
            if (refused) *refused = synced.error().message();
            else ADD_FAILURE() << "the play was refused: " << synced.error().message();
            return;
        }
        // The game would start in this case, but a caller that expects no refusal also expects its
        // sync to work, so the failure is reported and the file checks go on.
        if (!synced && !refused) ADD_FAILURE() << "the play's sync: " << synced.error().message();
    }
    w.offline = false;
    if (refused) ADD_FAILURE() << "the play started where it should have been refused";
    const ModsLock lock = w.lock();
    // by-hand.jar is the name these tests use for the player's own jar. It is allowed from the
    // start, since no lock names it unless a pack ships one at that path.
    std::set<std::string> known{"mods/by-hand.jar"};
    for (const auto& f : lock.files) {
        auto digest = sha1_inside(w.instance, f.path);
        // Three things at once: the path could be read inside the instance, a file is there, and
        // its digest fits the lock whichever case the lock's letters have.
        EXPECT_TRUE(digest && *digest && same_digest(**digest, f.sha1)) << f.path;
        known.insert(f.path);
    }
    ASSERT_TRUE(lock.overrides) << "a lock written now lists its overrides";
    for (const auto& o : *lock.overrides) {
        auto digest = sha1_inside(w.instance, o.path);
        // An override has to exist but may differ from what was placed, because the game and the
        // player edit config files between syncs.
        EXPECT_TRUE(digest && *digest) << o.path << " is named by the lock and not on disk";
        known.insert(o.path);
    }
    for (const auto& entry : fs::directory_iterator(w.instance / "mods")) {
        const std::string rel = "mods/" + entry.path().filename().string();
        // Other endings may lie there freely. Disabled jars and copies set aside end in
        // ".disabled", ".player" or a number, so the game does not take them for mods.
        EXPECT_TRUE(known.contains(rel) || !rel.ends_with(".jar")) << rel << " would be started";
    }
}

// The base of every update below: the pack's first version, whose overrides
// also place a jar, one player mod, and the player's own files.
PackVersion base_v1() {
    PackVersion v = pack_v1();
    v.overrides["mods/ov.jar"] = "override jar";
    return v;
}
const std::map<std::string, std::string> kPlayersFiles = {
    {"mods/by-hand.jar", "mine"}, {"saves/World/level.dat", "world"}, {"config/player.json", "{\"mine\":true}"}};

// A sync of `next` whose pack files are held back once asked for: `meanwhile`
// runs after the update's check, while it downloads.
Result<SyncOutcome> sync_while_downloading(World& w, const PackVersion& next, const SyncOptions& options,
                                           const std::function<void(World&)>& meanwhile) {
    // The gate is shared by the held replies, so opening it once lets the whole download go on.
    auto gate = std::make_shared<Gate>();
    std::vector<std::string> held;
    // Registered after the version was published, so these replies replace the direct ones. Files
    // that are already in place are never asked for, which is why one request among them is enough
    // to go on.
    for (const auto& f : next.files) {
        auto reply = Reply::ok(f.content);
        reply.hold = gate;
        held.push_back(w.cdn_target(f.project, next.id, fs::path(f.path).filename().string()));
        w.server.on("GET", held.back(), std::move(reply));
    }
    // The sync needs its own thread, since this one must act while the downloads are held back.
    auto sync = std::async(std::launch::async, [&] { return w.sync(options); });
    auto asked = [&] {
        return std::any_of(held.begin(), held.end(), [&](const std::string& t) { return w.count(t) > 0; });
    };
    // Waits for one more request at a time, as look-ups come before the pack's files. The loop
    // gives up when the server sees none in time.
    while (!asked())
        if (!w.server.wait_for_requests(w.server.requests().size() + 1)) break;
    // Deliberately not fatal: the future of std::async waits for its thread when destroyed, so
    // leaving here before the gate is opened would hang the test.
    EXPECT_TRUE(asked()) << "no pack file was asked for";
    meanwhile(w);
    gate->open();
    return sync.get();
}

// Where the player writes while an update downloads, or after a kill that
// followed its journal: a path of the index that held their file at the
// check, a path empty at the check and the target of a move.
void write_at_the_update_paths(World& w) {
    test::write_file(w.instance / "mods/mine-2.jar", "second");
    test::write_file(w.instance / "mods/extra.jar", "my extra");
    test::write_file(w.instance / "mods/sodium-renamed.jar", "my renamed");
}

// One update over a good install, published and left published while the
// player plays, offline and online; then the good pack is back.
TEST(ModsSyncTest, AnUpdateIsCheckedWholeStagedAsideThenApplied) {
    // One row is one update and what follows from it. The sync's result, the plays after it and
    // the return to the good pack are driven by the same loop below, so a row states just where it
    // differs.
    struct Row {
        const char* what;
        std::function<PackVersion(World&)> update;  // the next version; may change the instance as the player did
        std::string failure;                        // part of the sync's error; empty: it applies
        std::string version_after;                  // the lock's pack version once the player played
        std::function<void(World&)> check = [](World&) {};  // right after the update's sync
        // Called before each change of the update's apply; none: not watched.
        std::function<std::function<Status()>(World&)> apply_hook = nullptr;
        std::string play_refusal;          // part of the error of every play's refusal; empty: the plays start
        std::set<std::string> aside = {};  // the player's files that end set aside as "<path>.player"
        bool repair_first = false;         // once the good pack is back, only a repair brings the mode back
        // Called while the update's downloads are held back, after its check.
        std::function<void(World&)> while_downloading = nullptr;
        std::function<void(World&)> played = [](World&) {};  // after the plays, before the good pack is back
    };
    // A second version that keeps the jars of the first, changes the config and drops the override
    // jar mods/ov.jar, then adds the given files. Even with an empty list it therefore holds a
    // removal and a replacement.
    auto with = [](std::vector<PackEntry> added) {
        PackVersion v{"pv2", {kSodium, kLithium}, {{"config/sodium.json", "v2 config"}}};
        v.files.insert(v.files.end(), added.begin(), added.end());
        return v;
    };
    // An update of five changes: sodium.jar and the dropped ov.jar removed,
    // sodium-2.jar, extra.jar and the config placed.
    auto five_changes = [&](World&) {
        PackVersion v = with({{"mods/extra.jar", "Extra001", "extra"}});
        // Replaces the unchanged sodium.jar by a new name with new content, so it cannot be done
        // as a rename: it takes one removal and one download.
        v.files[0] = {"mods/sodium-2.jar", "AANobbMI", "sodium 2"};
        return v;
    };
    // The staged sodium-2.jar taken away once the apply began, before its placement.
    auto lose_staged = [](World& w) -> std::function<Status()> {
        // The download staged first is file-0, here sodium-2.jar. The hook runs before each
        // change, and removing a file already gone does no harm. It returns success so that the
        // apply itself must notice the missing file.
        return [staged = sync_staging_dir(w.data, kMode) / "file-0"] {
            fs::remove(staged);
            return Status{};
        };
    };
    auto journal_written = [](std::string text) {
        return [text](World& w) {
            // The journal is written by hand into a settled instance, before the update is
            // published. The next sync finds it first and must deal with it before looking at the
            // new version.
            test::write_file(mods_journal_path(w.data, kMode), text);
            return PackVersion{"pv2", {kSodium, kLithium}, {{"config/sodium.json", "v2 config"}}};
        };
    };
    ModsLock outside_lock;
    outside_lock.minecraft = kMinecraft;
    outside_lock.loader = {"fabric", kLoader};
    // The lock inside is well formed and the journal can be parsed, so the one reason to refuse it
    // is the removal path outside the instance.
    SyncJournal escaping{.removals = {JournalRemoval{"../x", sha1_hex("x")}}, .lock = outside_lock};
    // An update that renames sodium.jar, places a pack jar where the
    // player's own stands and one where nothing does.
    auto over_the_players = [&](World& w) {
        // "first" is what the check of the update sees at this path. The player later writes
        // "second", so the test can tell which content was kept.
        test::write_file(w.instance / "mods/mine-2.jar", "first");
        PackVersion v = with({{"mods/mine-2.jar", "MineProj", "pack's mine"}, {"mods/extra.jar", "Extra001", "extra"}});
        // Same project and content as sodium.jar under a new name, so this becomes a move in the
        // plan and no download.
        v.files[0] = {"mods/sodium-renamed.jar", "AANobbMI", "sodium 1"};
        return v;
    };
    auto kept_the_players = [](World& w) {
        EXPECT_EQ(w.content("mods/mine-2.jar"), "pack's mine");
        // "second" and not "first": the copy is made from what stands there when the file is
        // placed, not from what was seen at the check.
        EXPECT_EQ(w.content("mods/mine-2.jar.player"), "second");
        EXPECT_EQ(w.content("mods/extra.jar"), "extra");
        EXPECT_EQ(w.content("mods/extra.jar.player"), "my extra");
        EXPECT_EQ(w.content("mods/sodium-renamed.jar"), "sodium 1");
        // The target of the move is treated like a placement: what the player wrote there is set
        // aside before sodium.jar is renamed onto it.
        EXPECT_EQ(w.content("mods/sodium-renamed.jar.player"), "my renamed");
        EXPECT_FALSE(w.has("mods/sodium.jar"));
        EXPECT_FALSE(w.has("mods/mine-2.jar.player.2"));
    };
    // The first change of the apply does `what`, then the apply stops there.
    auto stop_after = [](std::function<void(World&)> what) {
        // The returned error ends the apply after the journal was written, which leaves the disk
        // as a kill at that point would. `done` is kept in the hook itself, which is why the
        // lambda is mutable.
        return [what](World& w) -> std::function<Status()> {
            return [&w, what, done = false]() mutable -> Status {
                if (done) return {};
                done = true;
                what(w);
                return CoreError::mods("stopped here");
            };
        };
    };
    std::vector<Row> rows = {
        {"a linked folder in the instance where the update places a file",
         [&](World& w) {
             // The link leads to the folder whose snapshot is compared at the end of each row, so
             // a file written through it would be noticed.
             fs::create_directory_symlink(w.tmp.path() / "outside", w.instance / "resourcepacks");
             return with({{"resourcepacks/corvath.zip", "RPack001", "pack's resources"}});
         },
         "resourcepacks/corvath.zip: a folder on its way is a symbolic link or a file", "pv1",
         [](World& w) { EXPECT_EQ(w.count(w.cdn_target("RPack001", "pv2", "corvath.zip")), 0u); }},
        {"a folder where a file goes",
         [&](World& w) {
             // A folder with the name of the pack's file, holding something of the player's. It
             // can neither be overwritten by a file nor be thrown away.
             test::write_file(w.instance / "resourcepacks/corvath.zip/inside.txt", "player's folder");
             return with({{"resourcepacks/corvath.zip", "RPack001", "pack's resources"}});
         },
         "resourcepacks/corvath.zip is a folder or a symbolic link where the pack update places a file", "pv1",
         [](World& w) { EXPECT_EQ(w.content("resourcepacks/corvath.zip/inside.txt"), "player's folder"); }},
        {"a player's file at a new pack path, before a file that would fail: nothing set aside",
         [&](World&) {
             // late.jar claims the SHA-512 of another content, so it fails its check while
             // staging. by-hand.jar stands before it in the list, and if files were set aside
             // while downloading it would have been moved by then.
             return with({{"mods/extra.jar", "Extra001", "extra"}, {"mods/by-hand.jar", "HandProj", "theirs"},
                          {"mods/late.jar", "LateProj", "late", "", sha512_hex("not late")}});
         },
         "integrity", "pv1", [](World& w) { EXPECT_FALSE(w.has("mods/by-hand.jar.player")); }},
        {"a player's file at a new pack path: set aside, the pack's placed, then the pack drops it",
         [&](World&) { return with({{"mods/by-hand.jar", "HandProj", "theirs"}}); }, "", "pv2",
         [](World& w) {
             EXPECT_EQ(w.content("mods/by-hand.jar"), "theirs");
             EXPECT_EQ(w.content("mods/by-hand.jar.player"), "mine");
         },
         nullptr, "", {"mods/by-hand.jar"}},
        {"the overrides ship over the player's jar and a config file the game wrote; the next version drops them",
         [&](World&) {
             // Both player files are hit through overrides instead of the index. The return to the
             // first version then drops these overrides, and the copies must still be there
             // afterwards.
             PackVersion v = with({});
             v.overrides["mods/by-hand.jar"] = "pack's hand";
             v.overrides["config/player.json"] = "{\"pack\":true}";
             return v;
         },
         "", "pv2",
         [](World& w) {
             EXPECT_EQ(w.content("mods/by-hand.jar"), "pack's hand");
             EXPECT_EQ(w.content("mods/by-hand.jar.player"), "mine");
             EXPECT_EQ(w.content("config/player.json.player"), "{\"mine\":true}");
         },
         nullptr, "", {"mods/by-hand.jar", "config/player.json"}},
        {"a pack jar the player changed, which the update drops: kept aside, never deleted, beside a copy of "
         "another origin, which is never replaced",
         [&](World& w) {
             // The locked lithium.jar now holds the player's changes, and a copy from some earlier
             // time already has the ".player" name. The update drops the jar, so the changed
             // content must find a free name.
             test::write_file(w.instance / "mods/lithium.jar", "my lithium");
             test::write_file(w.instance / "mods/lithium.jar.player", "kept earlier");
             return PackVersion{"pv2", {kSodium}, {{"config/sodium.json", "v2 config"}}};
         },
         "", "pv2",
         [](World& w) {
             EXPECT_FALSE(w.has("mods/lithium.jar"));
             EXPECT_EQ(w.content("mods/lithium.jar.player"), "kept earlier");
             // The next free number is used, because nothing shows that the earlier copy came from
             // the same file.
             EXPECT_EQ(w.content("mods/lithium.jar.player.2"), "my lithium");
         }},
        {"the player changes an override jar the update drops while it downloads: kept aside, not left where the "
         "game loads it",
         [&](World&) { return with({{"mods/extra.jar", "Extra001", "extra"}}); }, "", "pv2",
         [](World& w) {
             // The jar still matched the lock at the check, so its removal was planned. The
             // content is looked at again when the removal is carried out, and the changed jar is
             // moved aside rather than deleted.
             EXPECT_FALSE(w.has("mods/ov.jar"));
             EXPECT_EQ(w.content("mods/ov.jar.player"), "my override jar");
         },
         nullptr, "", {}, false,
         [](World& w) { test::write_file(w.instance / "mods/ov.jar", "my override jar"); }},
        {"the player changes a jar the update drops while it downloads: kept aside, not left where the game loads it",
         [&](World&) { return PackVersion{"pv2", {kSodium, {"mods/extra.jar", "Extra001", "extra"}}, {}}; }, "", "pv2",
         [](World& w) {
             // The same rule for a jar of the index. Left under its own name it would still be
             // loaded by the game, although the new version no longer has it.
             EXPECT_FALSE(w.has("mods/lithium.jar"));
             EXPECT_EQ(w.content("mods/lithium.jar.player"), "my lithium");
         },
         nullptr, "", {}, false,
         [](World& w) { test::write_file(w.instance / "mods/lithium.jar", "my lithium"); }},
        {"the player writes where the update places files while it downloads: each kept aside", over_the_players, "",
         "pv2", kept_the_players, nullptr, "", {}, false, write_at_the_update_paths},
        {"the player writes there after a kill that followed the journal: the completion keeps each aside",
         over_the_players, "stopped here", "pv2",
         [](World& w) { EXPECT_EQ(state_of(w), InstanceState::Applying); }, stop_after(write_at_the_update_paths), "",
         {}, false, nullptr, kept_the_players},
        {"a journal that cannot complete: the player's file at a placement has 100 copies kept already",
         [&](World& w) {
             test::write_file(w.instance / "resourcepacks/mine.zip", "first");
             return with({{"resourcepacks/mine.zip", "MineProj", "pack's mine"}});
         },
         "stopped here", "", [](World&) {},
         stop_after([](World& w) {
             // Takes the 100 names the player's file could be kept under, from n = 1 up. With no
             // free name the placement must stop, and the player's file stays where it is.
             for (int n = 1; n <= 100; ++n)
                 test::write_file(w.instance / aside_name("resourcepacks/mine.zip", "player", n), "a copy");
         }),
         "resourcepacks/mine.zip: 100 copies of the player's file are kept aside already", {}, true, nullptr,
         [](World& w) { EXPECT_EQ(w.content("resourcepacks/mine.zip"), "first"); }},
        {"a journal that cannot complete: a folder stands at a placement",
         [&](World&) { return with({{"resourcepacks/corvath.zip", "RPack001", "pack's resources"}}); }, "stopped here",
         "", [](World&) {},
         stop_after([](World& w) { test::write_file(w.instance / "resourcepacks/corvath.zip/inside.txt", "folder"); }),
         "resourcepacks/corvath.zip is a folder or a symbolic link where the pack update places a file", {}, true,
         nullptr, [](World& w) { EXPECT_EQ(w.content("resourcepacks/corvath.zip/inside.txt"), "folder"); }},
        {"a jar the next version drops from its overrides", [&](World&) { return with({}); }, "", "pv2",
         [](World& w) {
             EXPECT_FALSE(w.has("mods/ov.jar"));
             EXPECT_EQ(w.content("config/sodium.json"), "v2 config");
             // The new lock lists just what this version's overrides placed, so ov.jar is no
             // longer counted as the pack's.
             ASSERT_EQ(w.lock().overrides->size(), 1u);
             EXPECT_EQ(w.lock().overrides->at(0).path, "config/sodium.json");
         }},
        {"an override jar followed by an entry whose CRC is wrong",
         [&](World&) {
             PackVersion v = with({{"mods/extra.jar", "Extra001", "extra"}});
             // The overrides are kept in a sorted map, so mods/evil.jar is written to the archive
             // before zz/bad.txt. The first one can be extracted before the CRC error shows up,
             // and must still not reach the mods folder.
             v.overrides = {{"mods/evil.jar", "evil"}, {"zz/bad.txt", "bad"}};
             v.bad_crc = "zz/bad.txt";
             return v;
         },
         "CRC", "pv1", [](World& w) { EXPECT_FALSE(w.has("mods/evil.jar")); }},
        {"a failure while staging: a new file fails its check after another was fetched",
         [&](World&) {
             return with({{"mods/extra.jar", "Extra001", "extra"},
                          {"mods/late.jar", "LateProj", "late", "", sha512_hex("not late")}});
         },
         "integrity", "pv1",
         [](World& w) {
             // The first file was really fetched, so the failure came in the middle of staging.
             // Nothing of it is in the instance, there is no journal, and the staging folder is
             // gone.
             EXPECT_EQ(w.count(w.cdn_target("Extra001", "pv2", "extra.jar")), 1u);
             EXPECT_FALSE(w.has("mods/extra.jar"));
             EXPECT_FALSE(fs::exists(mods_journal_path(w.data, kMode)));
             EXPECT_FALSE(fs::exists(sync_staging_dir(w.data, kMode)));
         }},
        {"a staged file gone before its placement: not settled, the next sync fetches it again", five_changes,
         "between two versions (mods error: mods/sodium-2.jar was not staged); run repair", "pv2",
         [](World& w) {
             // The journal exists, so the instance counts as Applying, and the lock still names
             // pv1 because it is replaced at the end of the apply. The plays below complete the
             // update to pv2.
             EXPECT_EQ(state_of(w), InstanceState::Applying);
             EXPECT_EQ(w.lock().pack->versionId, "pv1");
             EXPECT_FALSE(w.has("mods/sodium-2.jar"));
         },
         lose_staged},
        {"a staged override gone before its placement: the next sync places it over the launcher's own old copy",
         five_changes, "config/sodium.json was not staged", "pv2",
         [](World& w) { EXPECT_EQ(w.content("config/sodium.json"), "v1 config"); },
         [](World& w) -> std::function<Status()> {
             // Staged overrides lie under their own path in the staging folder, not under a number
             // like the downloads.
             return [staged = sync_staging_dir(w.data, kMode) / "overrides/config/sodium.json"] {
                 fs::remove(staged);
                 return Status{};
             };
         },
         "", {}, false, nullptr,
         [](World& w) {
             // The config on disk was still the one pv1 placed. The completing sync recognises it
             // as the launcher's and replaces it without leaving a copy aside.
             EXPECT_EQ(w.content("config/sodium.json"), "v2 config");
             EXPECT_FALSE(w.has("config/sodium.json.player"));
         }},
        {"a staged file gone before its placement and its source down: every play refused naming repair",
         five_changes, "run repair", "",
         [](World& w) {
             // Set once the update's sync has failed. The journal still needs sodium-2.jar, which
             // is neither staged nor to be had, so the completion fails in each play until the
             // pack changes.
             w.server.on("GET", w.cdn_target("AANobbMI", "pv2", "sodium-2.jar"), Reply::status_code(503));
         },
         lose_staged, "between two versions"},
        {"a journal cut short: every sync and play refused naming it and repair, until a repair",
         journal_written("{\"schema\":1,\"moves\":["), "mods.journal.json cannot be used", "", [](World&) {},
         nullptr, "run repair (Réparer)", {}, true},
        {"a journal naming a path outside the instance: refused until a repair",
         journal_written(json::to_pretty(escaping)), "unsafe path in modpack: ../x", "", [](World&) {}, nullptr,
         "run repair (Réparer)", {}, true},
    };
    // The apply stopped after each number of its changes: the next sync completes it.
    for (int steps = 0; steps < 5; ++steps)
        rows.push_back(Row{"stopped while applying: completed by the next sync", five_changes, "stopped here",
                           "pv2",
                           [](World& w) {
                               EXPECT_EQ(state_of(w), InstanceState::Applying);
                               // The state comes from the journal alone; the marker of waiting
                               // player changes is not used for an update that was stopped.
                               EXPECT_FALSE(mods_pending(w.data, kMode));
                               EXPECT_EQ(w.lock().pack->versionId, "pv1");
                           },
                           [steps](World&) -> std::function<Status()> {
                               // Lets `steps` changes through and fails before the next: with
                               // steps = 2 two changes are applied and the third is not. From 0 to
                               // 4 this covers a stop before each of the five changes.
                               return [left = steps]() mutable -> Status {
                                   if (left-- == 0) return CoreError::mods("stopped here");
                                   return {};
                               };
                           }});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        World w;
        w.publish_pack({base_v1()});
        w.mod_versions = {{"IrisProj", "iris-1", "iris-1.7.jar", "iris 1"}};
        w.publish_mods();
        w.player_mods({{"IrisProj", "iris-1", true}});
        // The good install each row starts from. The player's files are added after it, so that no
        // sync has seen them before the update.
        ASSERT_TRUE(w.sync());
        EXPECT_EQ(w.content("mods/ov.jar"), "override jar");
        for (const auto& [path, content] : kPlayersFiles) test::write_file(w.instance / path, content);
        test::write_file(w.tmp.path() / "outside/shared.zip", "shared");
        const auto outside = snapshot(w.tmp.path() / "outside");

        // Called before anything is published, because it may also change the instance the way the
        // player or a killed run would.
        PackVersion next = row.update(w);
        w.publish_pack({next, base_v1()});
        SyncOptions options;
        auto out = [&] {
            // The hook stops this sync's own apply only.
            TestSeams seams;
            // The seams live inside this lambda, so the hook is gone when the plays below run
            // their own syncs. Otherwise those would be stopped as well.
            if (row.apply_hook) seams.before_apply_change = row.apply_hook(w);
            const ScopedTestSeams set_seams(std::move(seams));
            return row.while_downloading ? sync_while_downloading(w, next, options, row.while_downloading)
                                         : w.sync(options);
        }();
        if (row.failure.empty()) {
            ASSERT_TRUE(out) << out.error().message();
        } else {
            ASSERT_FALSE(out);
            // Code and message are joined, so a row may expect a code such as "integrity" or a
            // piece of the message.
            EXPECT_NE((std::string(out.error().code()) + ": " + out.error().message()).find(row.failure), std::string::npos)
                << out.error().message();
        }
        row.check(w);
        // An expected failure that stays at pv1 means the update was refused before its apply
        // began: the old lock stands and there is nothing to complete.
        if (!row.failure.empty() && row.version_after == "pv1") {
            EXPECT_EQ(w.lock().pack->versionId, "pv1");
            EXPECT_EQ(state_of(w), InstanceState::Settled);
        }

        // Offline comes first, so a stopped update has to be completed from its journal and staged
        // files without asking Modrinth. The online play then finds a settled instance, or meets
        // the same refusal again.
        for (bool online : {false, true}) {
            SCOPED_TRACE(online ? "online" : "offline");
            if (!row.play_refusal.empty()) {
                std::string refused;
                ASSERT_NO_FATAL_FAILURE(play(w, online, &refused));
                EXPECT_NE(refused.find(row.play_refusal), std::string::npos) << refused;
                // The message must name the mode too, so that the player knows which instance to
                // repair.
                EXPECT_NE(refused.find(kMode), std::string::npos) << refused;
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(play(w, online));
            EXPECT_EQ(w.lock().pack->versionId, row.version_after);
        }
        row.played(w);

        // The good pack back: a sync, a repair and the overview succeed.
        w.publish_pack({base_v1()});
        if (row.repair_first) {
            // Even with the good pack published a plain sync must not pass over a journal it
            // cannot complete. Just the repair sets it aside, under a ".broken" name.
            EXPECT_FALSE(w.sync());
            auto repaired = w.sync(SyncOptions{true});
            ASSERT_TRUE(repaired) << repaired.error().message();
            EXPECT_TRUE(fs::exists(w.instance / "mods.journal.json.broken"));
        }
        auto good = w.sync();
        ASSERT_TRUE(good) << good.error().message();
        // A repair of a healthy instance must also succeed and change nothing the player has,
        // which the checks below confirm.
        auto repaired = w.sync(SyncOptions{true});
        ASSERT_TRUE(repaired) << repaired.error().message();
        ASSERT_NO_FATAL_FAILURE(play(w, true));
        EXPECT_EQ(w.lock().pack->versionId, "pv1");
        EXPECT_EQ(w.content("mods/ov.jar"), "override jar");
        EXPECT_FALSE(fs::exists(sync_staging_dir(w.data, kMode)));
        modrinth::ModrinthClient client{w.server.url("/v2"), w.context().network, w.limiter};
        ModsTarget target{client, w.data, kMode, kMinecraft};
        auto read = w.rt.block_on(read_overview(target));
        ASSERT_TRUE(read) << read.error().message();
        const ModsOverview view = finish_overview(std::move(*read));
        // The copies kept aside are not the player's mods: the game does not load them.
        std::vector<std::string> manual;
        // The overview lists jars found in the mods folder that the launcher did not place. Where
        // by-hand.jar ended as a ".player" copy the list must be empty.
        if (!row.aside.contains("mods/by-hand.jar")) manual.push_back("by-hand.jar");
        EXPECT_EQ(view.manual, manual);
        for (const auto& [path, content] : kPlayersFiles) {
            if (!row.aside.contains(path)) {
                EXPECT_EQ(w.content(path), content) << path;
                continue;
            }
            EXPECT_EQ(w.content(path + ".player"), content) << path;
            // The pack's file went when the good version came back, and the player's copy is not
            // restored by itself. The path is therefore empty.
            EXPECT_FALSE(w.has(path)) << path << ": the pack's copy goes with the version that dropped it";
        }
        // Covers the rows with a link out of the instance and the others alike: nothing was added,
        // changed or removed there.
        EXPECT_EQ(snapshot(w.tmp.path() / "outside"), outside);
    }
}

// A lock written before overrides were tracked, whose cached pack file lost
// bytes: a cache miss. Online the update applies (what the old pack placed
// is kept aside as the player's, since nobody knows it was the pack's);
// offline the sync ends as it would without the copy, and the play starts.
TEST(ModsSyncTest, AnOldLocksDamagedCachedPackIsACacheMiss) {
    struct Damage {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    };
    const std::vector<Damage> damages = {
        {"truncated",
         [](const fs::path& p) {
             const std::string bytes = test::read_file(p);
             // Half an archive lacks its end, where ZIP keeps the central directory, so it cannot
             // even be opened. The third kind of damage opens and fails at one entry.
             test::write_file(p, bytes.substr(0, bytes.size() / 2));
         }},
        {"empty", [](const fs::path& p) { test::write_file(p, ""); }},
        {"a CRC error", [](const fs::path& p) { corrupt_crc(p, "overrides/config/sodium.json"); }},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        World w;
        w.publish_pack({pack_v1()});
        ASSERT_TRUE(w.sync());
        ModsLock old = w.lock();
        // With no overrides in the lock the sync has to derive them from the cached archive, which
        // brings the damaged copy into play.
        old.overrides.reset();
        ASSERT_TRUE(write_mods_lock(mods_lock_path(w.data, kMode), old));
        d.spoil(mrpack_cache_path(w.data, old.pack->mrpackSha1));
        ASSERT_TRUE(mark_mods_pending(w.data, kMode));

        // Offline: no cached pack to replay; the play starts the files as they are.
        w.offline = true;
        auto offline = w.sync();
        ASSERT_FALSE(offline);
        // The failure must be the one of a missing copy with the service unreachable. A message
        // about an archive that is not readable would mean the damage was treated as an error of
        // its own.
        EXPECT_EQ(offline.error().message().find("readable"), std::string::npos) << offline.error().message();
        // Not Applying: the failed sync changed nothing, so the play may start with the files as
        // they are.
        EXPECT_EQ(state_of(w), InstanceState::ChangesWaiting);
        w.offline = false;

        PackVersion v2{"pv2", {kSodium, kLithium}, {{"config/sodium.json", "v2 config"}}};
        w.publish_pack({v2, pack_v1()});
        auto out = w.sync();
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(w.content("config/sodium.json"), "v2 config");
        // "v1 config" did come from the pack, but without a list or a usable archive that cannot
        // be shown, so it is kept like a player's file.
        EXPECT_EQ(w.content("config/sodium.json.player"), "v1 config");
        EXPECT_EQ(w.lock().pack->versionId, "pv2");
        ASSERT_NO_FATAL_FAILURE(play(w, false));

        // The same version again: its damaged copy is fetched again.
        d.spoil(mrpack_cache_path(w.data, w.lock().pack->mrpackSha1));
        ASSERT_TRUE(mark_mods_pending(w.data, kMode));
        ASSERT_NO_FATAL_FAILURE(play(w, true));
        // One download for the update and one to replace the damaged copy. A count of 1 would mean
        // that the spoiled archive had been accepted.
        EXPECT_EQ(w.count("/packs/pv2.mrpack"), 2u);
    }
}

TEST(ModsSyncTest, APackFileMustMatchBothDigestsOfTheIndex) {
    World w;
    PackVersion v = pack_v1();
    // Were the SHA-1 alone compared, this file would be installed. The sync must fail on the
    // second digest and name the expected value in its error.
    v.files[0].sha512 = sha512_hex("another sodium");  // the SHA-1 still matches what is served
    w.publish_pack({v});
    auto out = w.sync();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "integrity") << out.error().message();
    EXPECT_NE(out.error().message().find(sha512_hex("another sodium")), std::string::npos);
    EXPECT_FALSE(w.has("mods/sodium.jar"));
    // A rejected download must not leave its temporary behind in the instance either.
    EXPECT_TRUE(test::part_files(w.instance).empty());
}

// An override named with bytes that are not UTF-8 lands under its name with
// each bad sequence as U+FFFD: valid text that the lock records and reads
// back, at this sync and the next.
TEST(ModsSyncTest, AnOverrideNamedWithBytesThatAreNotUtf8TakesItsReplacedName) {
    World w;
    PackVersion v = pack_v1();
    // Two bytes that cannot begin a UTF-8 sequence, so each becomes its own replacement character
    // and the name gets two of them.
    v.overrides["config/\xFF\xFEname.txt"] = "odd name";
    w.publish_pack({v});
    auto out = w.sync();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(w.content("config/\uFFFD\uFFFDname.txt"), "odd name");
    std::vector<std::string> locked;
    const auto lock = w.lock();
    ASSERT_TRUE(lock.overrides);
    for (const auto& o : *lock.overrides) locked.push_back(o.path);
    EXPECT_NE(std::find(locked.begin(), locked.end(), "config/\uFFFD\uFFFDname.txt"), locked.end());
    // The second sync reads the lock back and compares it with the disk. If the recorded name
    // differed from the one on disk, this is where the file would seem to be missing.
    auto again = w.sync();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(w.content("config/\uFFFD\uFFFDname.txt"), "odd name");
}

// The loader's install and the listing of the new files (the player mods'
// look-ups) run side by side. Whichever ends first, the progress, the files
// and the error are those of one step after the other: the loader's stage
// and library batch, then the mods stage and batch; a failed install is the
// sync's error even when the listing failed before it; a failed listing
// leaves the loader installed.
TEST(ModsSyncTest, LoaderAndListingSideBySideKeepTheStepsOrder) {
    // Events are added from the sync's threads and read by the test, so `mu` guards the list and
    // `changed` wakes a waiting test after each one.
    struct Seen {
        std::mutex mu;
        std::condition_variable changed;
        std::vector<std::string> events;  // "loader", "mods" or "done/total"
    };
    struct Case {
        const char* what;
        // Publishes what the sync meets; `gate` holds one answer back.
        std::function<void(World&, const std::shared_ptr<Gate>&)> setup;
        // Returns once the other branch has gone far enough to open `gate`.
        std::function<void(World&, Seen&)> wait;
        std::function<void(World&, const Result<SyncOutcome>&, const std::vector<std::string>&)> check;
    };
    // The first "mods" belongs to reading the pack. Then come the loader stage with its two
    // libraries, the mods stage again, and the three files: sodium, lithium and iris. Each batch
    // starts with a 0 count.
    const std::vector<std::string> in_order = {"mods", "loader", "0/2", "1/2", "2/2",
                                               "mods", "0/3", "1/3", "2/3", "3/3"};
    auto iris = [](World& w, const std::shared_ptr<Gate>& hold) {
        w.publish_pack({pack_v1()});
        w.mod_versions = {{"IrisProj", "iris-1", "iris-1.7.jar", "iris 1"}};
        w.publish_mods(hold);
        w.player_mods({{"IrisProj", "iris-1", true}});
    };
    auto until_requested = [](std::string project) {
        return [project](World& w, Seen&) {
            // Loops because the awaited look-up may come after other requests. It shows that the
            // listing has begun; it does not wait for its end.
            while (w.count(w.mod_versions_target(project)) == 0)
                ASSERT_TRUE(w.server.wait_for_requests(w.server.requests().size() + 1));
        };
    };
    auto synced_in_order = [&](World& w, const Result<SyncOutcome>& out, const std::vector<std::string>& events) {
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(events, in_order);
        EXPECT_EQ(w.content("mods/iris-1.7.jar"), "iris 1");
    };
    const std::vector<Case> cases = {
        {"the listing ends last", iris,
         [](World&, Seen& seen) {
             std::unique_lock l(seen.mu);
             // Once "2/2" has been reported both libraries are in place, while the version list is
             // still held back. This makes the loader surely the first to finish.
             seen.changed.wait(l, [&] { return std::count(seen.events.begin(), seen.events.end(), "2/2") > 0; });
         },
         synced_in_order},
        {"the loader ends last",
         [&](World& w, const std::shared_ptr<Gate>& hold) {
             // The version list is not held in this case. A library's jar is, so the loader's
             // branch cannot end before the gate opens.
             iris(w, nullptr);
             auto held = Reply::ok("intermediary jar");
             held.hold = hold;
             w.server.on("GET", "/maven/net/fabricmc/intermediary/1.21.1/intermediary-1.21.1.jar", std::move(held));
         },
         until_requested("IrisProj"), synced_in_order},
        {"the listing failed first, then the loader: the loader's error, nothing in the instance",
         [](World& w, const std::shared_ptr<Gate>& hold) {
             w.publish_pack({pack_v1()});
             w.serve_loader(install::fabric_profile_id(kLoader, kMinecraft), false, true);
             // Replaces the direct 404 by one that waits for the gate. The loader is bound to
             // fail, but not before the listing has asked for its missing project.
             auto held = Reply::status_code(404);
             held.hold = hold;
             w.server.on("GET", World::kSidecarTarget, std::move(held));
             w.server.on("GET", w.mod_versions_target("GoneProj"), Reply::status_code(404));
             w.player_mods({{"GoneProj", "g-1", true}});
         },
         until_requested("GoneProj"),
         [](World& w, const Result<SyncOutcome>& out, const std::vector<std::string>&) {
             ASSERT_FALSE(out);
             // The listing's own failure is a 404 for GoneProj. Getting "integrity" means the
             // loader's error was reported although it came second, as it would with one step
             // after the other.
             EXPECT_EQ(out.error().code(), "integrity") << out.error().message();
             EXPECT_FALSE(fs::exists(w.instance / "mods"));
             EXPECT_FALSE(fs::exists(mods_lock_path(w.data, kMode)));
         }},
        {"the listing failed, the loader did not: the loader installed, the listing's error",
         [](World& w, const std::shared_ptr<Gate>&) {
             w.publish_pack({pack_v1()});
             // The player's list is cut short, so the listing fails on reading it and needs no
             // request. The gate holds nothing here and the wait is empty.
             test::write_file(player_mods_path(w.data, kMode), "{\"schema\":");
         },
         [](World&, Seen&) {},
         [](World& w, const Result<SyncOutcome>& out, const std::vector<std::string>& events) {
             ASSERT_FALSE(out);
             EXPECT_EQ(out.error().code(), "invalid_data") << out.error().message();
             // The loader's batch runs to its end and the second "mods" stage is announced, but no
             // file batch follows since there is no list of files.
             EXPECT_EQ(events, (std::vector<std::string>{"mods", "loader", "0/2", "1/2", "2/2", "mods"}));
             EXPECT_TRUE(install::load_saved_fabric_profile(w.data, kMinecraft, kLoader).has_value());
             EXPECT_EQ(test::read_file(shared_libraries_dir(w.data) /
                                       "net/fabricmc/intermediary/1.21.1/intermediary-1.21.1.jar"),
                       "intermediary jar");
             EXPECT_FALSE(fs::exists(w.instance / "mods"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        auto gate = std::make_shared<Gate>();
        c.setup(w, gate);
        Seen seen;
        // Turns the progress into short strings that can be compared as a whole. Events of other
        // kinds add nothing to the list.
        ProgressSink sink([&seen](const ProgressEvent& e) {
            std::lock_guard l(seen.mu);
            if (e.kind == ProgressEvent::Kind::Stage)
                seen.events.push_back(e.stage == InstallStage::Loader ? "loader" : "mods");
            else if (e.kind == ProgressEvent::Kind::Files)
                seen.events.push_back(fmt::format("{}/{}", e.done_files, e.total_files));
            seen.changed.notify_all();
        });
        // Runs beside the test's thread, which has to wait for the right moment and open the gate
        // while the sync is going on.
        auto sync = std::async(std::launch::async,
                               [&] { return w.rt.block_on(sync_mods(w.context(), w.mode, sink, SyncOptions{})); });
        c.wait(w, seen);
        // Opened even when the wait recorded a failure, as its assertion leaves just the lambda.
        // Otherwise the held answer would keep the sync from ending.
        gate->open();
        auto out = sync.get();
        std::lock_guard l(seen.mu);
        c.check(w, out, seen.events);
    }
}
}  // namespace
}  // namespace corv::mods
