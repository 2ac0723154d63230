// The install of one game version against a loopback mirror of the game's
// metadata and file servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/file_digest.hpp"
#include "core/install/install.hpp"
#include "core/install/libraries.hpp"
#include "core/install/version_hold.hpp"
#include "core/install/version_switch.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "core/test_seams.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/progress_log.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/version_mirror.hpp"

namespace corv::install {
namespace {

namespace fs = std::filesystem;
using test::Blob;
using test::blob;
using test::FakeServer;
using test::Reply;
using test::TempDir;
using Mirror = test::VersionMirror;

class VersionInstallTest : public ::testing::Test {
protected:
    void publish(const Mirror& m) { test::publish_version(server, m); }

    InstallContext context(const fs::path& root, UrlPolicy urls = UrlPolicy{true}) {
        const FakeServer& metadata = metadata_down ? down : server;
        // Made a data folder as a start of the launcher makes it.
        test::make_data_folder(root);
        InstallContext ctx{GameEndpoints(metadata.url(test::kMirrorManifest), metadata.url(test::kMirrorObjects),
                                         metadata.url(test::kMirrorJavaIndex)),
                           HostPlatform{}, network, root, urls};
        ctx.verify = verify;
        return ctx;
    }

    Result<LaunchProfile> install(std::string id = "1.21.1") { return install_in(data, std::move(id)); }
    Result<LaunchProfile> install_in(const fs::path& root, std::string id = "1.21.1", UrlPolicy urls = UrlPolicy{true}) {
        progress_log.clear();
        InstallContext ctx = context(root, urls);
        // As a mode's record keeps it: the document the last install of the
        // version completed the data folder's stores for.
        const std::string key = (root / id).native();
        if (auto it = checked_for.find(key); it != checked_for.end()) ctx.stores_checked_for = it->second;
        auto installed = rt.block_on(install_version(std::move(ctx), id, progress));
        if (!installed) return std::move(installed).error();
        if (auto digest = sha1_file(version_json_path(root, id))) checked_for[key] = *digest;
        // No game starts from it: the version is not held past the install.
        installed->profile.hold.reset();
        return std::move(installed->profile);
    }
    // An empty data folder, which no install completed anything in.
    void fresh_data() {
        fs::remove_all(data);
        checked_for.clear();
    }

    // The reports as text: "stage:<n>" and "files:<done>/<total>".
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        for (const auto& e : progress_log.events()) {
            if (e.kind == ProgressEvent::Kind::Stage) out.push_back(fmt::format("stage:{}", static_cast<int>(e.stage)));
            else if (e.kind == ProgressEvent::Kind::Files) out.push_back(fmt::format("files:{}/{}", e.done_files, e.total_files));
            else out.push_back("finished");
        }
        return out;
    }
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (auto& r : reports())
            if (r.starts_with("stage:")) out.push_back(r);
        return out;
    }

    // The marker of the index put in place, beside it.
    fs::path marker(const fs::path& root) const { return asset_indexes_dir(root) / "17.complete"; }
    // The marker that vouches for the objects of the index in place, with them.
    fs::path objects_marker(const fs::path& root) const {
        return *asset_objects_marker_path(root, sha1_hex(test::read_file(asset_indexes_dir(root) / "17.json")));
    }
    void install_then_republish(struct Republished& r, std::vector<std::string>& before);
    // An install with the metadata server down: no request but the manifest
    // and the runtime index, which fail. It asks a server of its own, which
    // no request of an earlier install still on its way reaches; the mirror
    // the saved documents name is gone from the network meanwhile.
    Result<LaunchProfile> install_offline(std::string id = "1.21.1") {
        down.on("GET", "/manifest.json", Reply::status_code(503));
        down.on("GET", "/java/index.json", Reply::status_code(503));
        const auto before = down.requests().size();
        metadata_down = true;
        server.stop();
        auto installed = install(std::move(id));
        server.start();
        metadata_down = false;
        EXPECT_EQ(down.targets_since(before), (std::vector<std::string>{"/manifest.json", "/java/index.json"}));
        return installed;
    }

    Runtime rt;
    FakeServer server;
    FakeServer down;       // the metadata server as `install_offline` finds it
    bool metadata_down = false;  // installs ask `down`
    TempDir tmp;
    fs::path data = tmp / "data";
    Mirror mirror;
    Downloader network = *http_client();
    bool verify = false;  // installs as a repair runs them
    std::map<std::string, std::string> checked_for;  // data folder / version id → its document's SHA-1
    test::ProgressLog progress_log;
    ProgressSink progress = progress_log.sink();
};

// The temporaries below `root` but the version's staging folder, which a
// failed install keeps, whole, for the next.
std::vector<fs::path> partial_files(const fs::path& root) {
    std::vector<fs::path> out;
    for (auto& p : test::part_files(root))
        if (!(fs::is_directory(p) && p.filename().native().starts_with("1.21.1.next."))) out.push_back(std::move(p));
    return out;
}

// "stage:<code>" for the five install stages, in their order.
const std::vector<std::string> kAllStages = {"stage:0", "stage:1", "stage:3", "stage:4", "stage:5"};

TEST_F(VersionInstallTest, ColdInstallBuildsTheLayoutAndASecondFetchesOnlyTheMetadata) {
    publish(mirror);
    auto profile = install();
    ASSERT_TRUE(profile) << profile.error().message();

    // The layout, each file with the mirror's bytes.
    const fs::path shared = data / "shared";
    EXPECT_EQ(test::read_file(client_jar_path(data, "1.21.1")), mirror.client.bytes);
    EXPECT_TRUE(fs::is_regular_file(version_json_path(data, "1.21.1")));
    EXPECT_EQ(test::read_file(shared / "libraries/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar"), "lwjgl jar");
    EXPECT_FALSE(fs::exists(shared / "libraries/org/lwjgl/lwjgl-mac"));
    EXPECT_EQ(test::read_file(log_config_path(data, mirror.log_id)), mirror.log_config.bytes);
    EXPECT_TRUE(fs::is_regular_file(asset_indexes_dir(data) / "17.json"));
    for (const auto& [name, b] : mirror.objects)
        EXPECT_EQ(test::read_file(asset_objects_dir(data) / b.sha1.substr(0, 2) / b.sha1), b.bytes) << name;
    EXPECT_EQ(test::read_file(java_runtime_dir(data, mirror.component) / "bin/java"), mirror.java_exe.bytes);

    // The profile: the duplicate library twice on the classpath, fetched once.
    EXPECT_EQ(profile->version.id, "1.21.1");
    EXPECT_EQ(profile->client_jar, client_jar_path(data, "1.21.1"));
    EXPECT_EQ(profile->java, java_runtime_dir(data, mirror.component) / "bin/java");
    const fs::path core = shared / "libraries/com/example/core/1.0/core-1.0.jar";
    EXPECT_EQ(profile->classpath,
              (std::vector<fs::path>{core, shared / "libraries/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar", core}));
    EXPECT_EQ(profile->log_config, std::optional<fs::path>(log_config_path(data, mirror.log_id)));
    EXPECT_EQ(server.count("/lib/0") + server.count("/lib/2"), 1u);
    EXPECT_EQ(server.count("/lib/3"), 0u);

    // The marker holds the index's digest as the version file gives it, and
    // two objects with one hash were one download.
    auto index_sha1 = sha1_hex(test::read_file(asset_indexes_dir(data) / "17.json"));
    EXPECT_EQ(test::read_file(marker(data)), index_sha1);
    EXPECT_EQ(objects_marker(data), asset_objects_dir(data) / (index_sha1 + ".complete"));
    EXPECT_EQ(test::read_file(objects_marker(data)), index_sha1);
    const Blob& shared_sound = mirror.objects.at("minecraft/sounds/click.ogg");
    EXPECT_EQ(server.count(fmt::format("/objects/{}/{}", shared_sound.sha1.substr(0, 2), shared_sound.sha1)), 1u);

    // Stages in order, each batch opening with 0 of its total: java (one
    // file), client, libraries (three after the duplicate), assets (three
    // distinct hashes).
    EXPECT_EQ(stages(), kAllStages);
    auto cold = reports();
    auto at = [&](const std::string& r) { return std::find(cold.begin(), cold.end(), r) - cold.begin(); };
    EXPECT_EQ(at("files:0/1"), at("stage:1") + 1);  // the runtime's batch
    EXPECT_LT(at("stage:3"), at("stage:4"));
    EXPECT_EQ(cold[at("stage:4") + 1], "files:0/3");
    EXPECT_EQ(cold[at("stage:5") + 1], "files:0/3");
    EXPECT_EQ(cold.back(), "files:3/3");

    // Again: the manifest and the runtime index are asked for, nothing else;
    // the client and library batches report every file kept, the runtime
    // and the assets report nothing.
    auto before = server.requests().size();
    ASSERT_TRUE(install());
    EXPECT_EQ(server.targets_since(before), (std::vector<std::string>{"/manifest.json", "/java/index.json"}));
    EXPECT_EQ(reports(), (std::vector<std::string>{"stage:0", "stage:1", "stage:3", "files:0/1", "files:1/1", "stage:4",
                                                   "files:0/3", "files:1/3", "files:2/3", "files:3/3", "stage:5"}));

    // A marker in the other letter case with a line end still vouches.
    test::write_file(objects_marker(data), fmt::format("{}\n", [&] {
                         std::string up = index_sha1;
                         for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                         return up;
                     }()));
    before = server.requests().size();
    ASSERT_TRUE(install());
    EXPECT_EQ(server.targets_since(before).size(), 2u);
    EXPECT_EQ(reports().back(), "stage:5");

    // A repair checks every object again: a lost one is fetched alone, and
    // the marker stands as it was.
    fs::remove(asset_objects_dir(data) / shared_sound.sha1.substr(0, 2) / shared_sound.sha1);
    before = server.requests().size();
    verify = true;
    ASSERT_TRUE(install());
    verify = false;
    // The runtime's index and the object go side by side, in either order.
    auto repaired = server.targets_since(before);
    std::sort(repaired.begin() + 1, repaired.end());
    EXPECT_EQ(repaired,
              (std::vector<std::string>{"/manifest.json", "/java/index.json",
                                        fmt::format("/objects/{}/{}", shared_sound.sha1.substr(0, 2), shared_sound.sha1)}));
    EXPECT_EQ(reports().back(), "files:3/3");
    EXPECT_EQ(test::read_file(objects_marker(data)), index_sha1);

    // A data folder of the release before, with the marker beside the index
    // only: its objects are checked once, offline too, and nothing is
    // fetched while they are whole.
    ASSERT_TRUE(fs::remove(objects_marker(data)));
    ASSERT_EQ(test::read_file(marker(data)), index_sha1);
    auto upgraded = install_offline();
    ASSERT_TRUE(upgraded) << upgraded.error().message();
    EXPECT_EQ(reports().back(), "files:3/3");
    EXPECT_EQ(test::read_file(objects_marker(data)), index_sha1);
}

// A kill between an asset index's rename into place and its marker's write
// leaves the marker beside it missing, or naming the index before: the next
// install writes it again for the index in place, online or not, fetching
// nothing and checking no object again.
TEST_F(VersionInstallTest, AnIndexMarkerAKillLeftBehindIsWrittenAgainByTheNextInstall) {
    publish(mirror);
    ASSERT_TRUE(install());
    const std::string index_sha1 = sha1_hex(test::read_file(asset_indexes_dir(data) / "17.json"));
    struct Case {
        const char* what;
        std::optional<std::string> left;  // the marker's text; none: no marker
        bool offline;
    };
    const Case cases[] = {
        {"a marker missing", std::nullopt, false},
        {"a marker missing; offline", std::nullopt, true},
        {"a marker naming the index before", std::string(40, 'a'), false},
        {"a marker naming the index before; offline", std::string(40, 'a'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.left) test::write_file(marker(data), *c.left);
        else ASSERT_TRUE(fs::remove(marker(data)));
        const auto before = server.requests().size();
        auto installed = c.offline ? install_offline() : install();
        ASSERT_TRUE(installed) << installed.error().message();
        if (!c.offline) {
            EXPECT_EQ(server.targets_since(before), (std::vector<std::string>{"/manifest.json", "/java/index.json"}));
        }
        EXPECT_EQ(test::read_file(marker(data)), index_sha1);
        EXPECT_EQ(reports().back(), "stage:5") << "no object is checked again";
    }
}

// The stages after the version file run side by side: the objects are
// asked for while the client jar is still on its way, the transfers of all
// of them never go past eight at once, and the reports come as stages one
// after another make them.
TEST_F(VersionInstallTest, TheStagesRunSideBySideWithinEightTransfers) {
    for (int i = 0; i < 30; ++i)
        mirror.objects[fmt::format("minecraft/many/{}.ogg", i)] = blob(fmt::format("object {}", i));
    publish(mirror);
    auto gate = std::make_shared<test::Gate>();
    auto held = [&](const std::string& bytes) {
        Reply reply = Reply::ok(bytes);
        reply.hold = gate;
        return reply;
    };
    server.on("GET", "/client.jar", held(mirror.client.bytes));
    std::set<std::string> objects;
    for (const auto& [name, b] : mirror.objects) {
        const std::string target = fmt::format("/objects/{}/{}", b.sha1.substr(0, 2), b.sha1);
        server.on("GET", target, held(b.bytes));
        objects.insert(target);
    }

    auto installing = std::async(std::launch::async, [&] { return install(); });
    // The client jar and objects fill every slot while the jar waits.
    ASSERT_TRUE(test::eventually([&] { return server.in_flight() == kDownloadsInFlight; }));
    EXPECT_EQ(server.count("/client.jar"), 1u);
    gate->open();
    ASSERT_EQ(installing.wait_for(test::kHangGuard), std::future_status::ready);
    auto profile = installing.get();
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ(server.peak_in_flight(), kDownloadsInFlight);
    for (const auto& target : objects) EXPECT_EQ(server.count(target), 1u) << target;
    EXPECT_EQ(test::read_file(client_jar_path(data, "1.21.1")), mirror.client.bytes);

    std::vector<std::string> expected{"stage:0", "stage:1", "files:0/1", "files:1/1", "stage:3", "files:0/1",
                                      "files:1/1", "stage:4", "files:0/3", "files:1/3", "files:2/3", "files:3/3",
                                      "stage:5"};
    for (std::size_t done = 0; done <= objects.size(); ++done)
        expected.push_back(fmt::format("files:{}/{}", done, objects.size()));
    EXPECT_EQ(reports(), expected);
}

TEST_F(VersionInstallTest, MetadataServerDownFallsBackToTheSavedCopies) {
    publish(mirror);
    ASSERT_TRUE(install());
    server.on("GET", "/manifest.json", Reply::status_code(503));
    server.on("GET", "/java/index.json", Reply::status_code(503));

    {
        test::LogCapture logs;
        auto profile = install();
        ASSERT_TRUE(profile) << profile.error().message();
        EXPECT_EQ(profile->version.id, "1.21.1");
        EXPECT_EQ(stages(), kAllStages);
        auto warned = logs.matching("version manifest unreachable, using the saved version JSON");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(warned[0].find("version_id=1.21.1"), std::string::npos) << warned[0];
        EXPECT_NE(warned[0].find("503"), std::string::npos) << warned[0];
        EXPECT_EQ(logs.matching("JRE index unreachable, using the installed runtime").size(), 1u);
    }

    // A cancelled job with everything in place: the saved copies stand in,
    // the warning names the cancellation, no request is sent, and no file
    // needs fetching.
    {
        test::LogCapture logs;
        auto before = server.requests().size();
        network.cancel.cancel();
        auto profile = install();
        ASSERT_TRUE(profile) << profile.error().message();
        auto warned = logs.matching("version manifest unreachable");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(warned[0].find("error=cancelled"), std::string::npos) << warned[0];
        EXPECT_EQ(server.targets_since(before), std::vector<std::string>{});
        network = *http_client();
    }

    // A corrupt saved copy is passed over with its own warning, and the
    // manifest's own failure is what the install ends with.
    {
        test::LogCapture logs;
        test::write_file(version_json_path(data, "1.21.1"), "{\"id\":");
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreError::Kind::HttpStatus);
        EXPECT_EQ(logs.matching("saved JSON is corrupt, ignoring it").size(), 1u);
    }

    // No saved copy at all: the same failure, not an unknown version.
    auto fresh = install_in(tmp / "fresh");
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().kind(), CoreError::Kind::HttpStatus);
    EXPECT_EQ(stages(), std::vector<std::string>{"stage:0"});

    // A reachable manifest that does not list the id is final, saved copy or not.
    publish(mirror);
    ASSERT_TRUE(install());
    auto other = mirror;
    other.listed_id = "1.20.6";
    publish(other);
    auto unknown = install();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), CoreError::Kind::UnknownVersion);
    EXPECT_EQ(unknown.error().message(), "unknown Minecraft version: 1.21.1");
}

// The version re-published under its id: a new document naming a new client
// jar, one more library, other bytes at a library path and at the logging
// configuration's the old one names, and a new asset index under the same
// id with one more object.
struct Republished {
    test::VersionMirror mirror;
    fs::path changed_library;  // below shared/libraries
    std::string added_library_target, added_object_target;
};

Republished republish(const test::VersionMirror& old) {
    Republished r{old, "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar", "/lib/4", ""};
    test::VersionMirror& m = r.mirror;
    m.client = test::blob(std::string(3000, 'd'));
    m.libraries[1].jar = test::blob("lwjgl jar, rebuilt");
    m.libraries.push_back({"com.example:gone:1.0.0", "com/example/gone/1.0.0/libgone-1.0.0.jar", test::blob("gone")});
    m.log_config = test::blob("<Configuration status=\"warn\"/>");
    m.objects["minecraft/lang/fr_fr.json"] = test::blob(R"({"c":"d"})");
    const Blob& added = m.objects.at("minecraft/lang/fr_fr.json");
    r.added_object_target = fmt::format("/objects/{}/{}", added.sha1.substr(0, 2), added.sha1);
    return r;
}

// What a play of the version reads, as bytes: the document, the jar, the
// changed library, the logging configuration, the index and its marker.
std::vector<std::string> what_a_play_reads(const fs::path& data, const fs::path& changed_library) {
    std::vector<std::string> out;
    for (const fs::path& p : {version_json_path(data, "1.21.1"), client_jar_path(data, "1.21.1"),
                              shared_libraries_dir(data) / changed_library, log_config_path(data, "client-1.21.2.xml"),
                              asset_indexes_dir(data) / "17.json", asset_indexes_dir(data) / "17.complete"})
        out.push_back(test::read_file(p));
    return out;
}

// Every file the version's document in place names holds the bytes it
// names there, and the asset marker vouches for that index.
void expect_in_place_as_named(const fs::path& data) {
    auto version = read_saved_json(version_json_path(data, "1.21.1"));
    ASSERT_TRUE(version);
    EXPECT_EQ(sha1_hex(test::read_file(client_jar_path(data, "1.21.1"))), version->downloads.client.sha1);
    auto plan = plan_libraries(data, HostPlatform{}, UrlPolicy{true}, *version);
    ASSERT_TRUE(plan);
    for (const auto& job : plan->jobs) EXPECT_EQ(sha1_hex(test::read_file(job.path)), job.sha1) << job.path;
    const fs::path index = asset_indexes_dir(data) / (version->assetIndex.id + ".json");
    EXPECT_EQ(sha1_hex(test::read_file(index)), version->assetIndex.sha1);
    EXPECT_EQ(test::read_file(fs::path(index).replace_extension("complete")), version->assetIndex.sha1);
}

// The folders below `root` that hold nothing.
std::vector<fs::path> empty_folders(const fs::path& root) {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_directory() && !e.is_symlink() && fs::is_empty(e.path())) out.push_back(e.path());
    return out;
}

// The staging folders of the version in `data`.
std::vector<fs::path> staging_folders(const fs::path& data) {
    std::vector<fs::path> out;
    for (const auto& name : test::names_in(shared_versions_dir(data)))
        if (name.native().starts_with("1.21.1.next.")) out.push_back(shared_versions_dir(data) / name);
    return out;
}

// A fresh data folder with the version installed, then the version
// re-published: what a play read of it before.
void VersionInstallTest::install_then_republish(Republished& r, std::vector<std::string>& before) {
    fresh_data();
    publish(mirror);
    ASSERT_TRUE(install());
    r = republish(mirror);
    before = what_a_play_reads(data, r.changed_library);
    publish(r.mirror);
}

// Whatever cannot be had of a re-published version, nothing a play reads
// changes, and the version in place installs offline with no request but
// the two metadata documents; once all can be had, the version switches
// whole, fetching only what the failed attempts did not keep.
TEST_F(VersionInstallTest, ARepublishedVersionChangesWholeOrNotAtAll) {
    struct Case {
        std::string name;
        std::function<std::string(const Republished&)> refused;  // the target that answers 404
    };
    const std::vector<Case> cases = {
        {"the new client jar", [](const Republished&) { return "/client.jar"; }},
        {"a library the new document adds", [](const Republished& r) { return r.added_library_target; }},
        {"other bytes at a library path", [](const Republished&) { return "/lib/1"; }},
        {"the logging configuration's new bytes", [](const Republished&) { return "/log-config.xml"; }},
        {"an object the new index adds", [](const Republished& r) { return r.added_object_target; }},
        {"the new asset index", [](const Republished&) { return "/asset-index.json"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Republished r;
        std::vector<std::string> before_switch;
        ASSERT_NO_FATAL_FAILURE(install_then_republish(r, before_switch));
        const std::string refused = c.refused(r);
        server.on("GET", refused, Reply::status_code(404));
        ASSERT_FALSE(install());
        EXPECT_EQ(what_a_play_reads(data, r.changed_library), before_switch);
        // A library that cannot be had leaves no folder made for it.
        EXPECT_EQ(empty_folders(shared_libraries_dir(data)), std::vector<fs::path>{});

        // Offline, the version in place installs whole, nothing fetched.
        auto offline = install_offline();
        ASSERT_TRUE(offline) << offline.error().message();
        EXPECT_EQ(test::read_file(version_json_path(data, "1.21.1")), before_switch[0]);

        // Everything can be had: the version switches whole, and what the
        // failed attempt fetched is not fetched again.
        publish(r.mirror);
        const auto before = server.requests().size();
        auto switched = install();
        ASSERT_TRUE(switched) << switched.error().message();
        const auto after = what_a_play_reads(data, r.changed_library);
        EXPECT_EQ(after[1], r.mirror.client.bytes);
        EXPECT_EQ(after[2], "lwjgl jar, rebuilt");
        EXPECT_EQ(after[3], r.mirror.log_config.bytes);
        EXPECT_EQ(after[5], sha1_hex(after[4]));
        EXPECT_EQ(switched->version.libraries.size(), 5u);
        if (refused != "/client.jar") {
            const auto asked = server.targets_since(before);
            EXPECT_EQ(std::count(asked.begin(), asked.end(), "/client.jar"), 0) << "kept from the failed attempt";
        }
        EXPECT_EQ(test::part_files(data), std::vector<fs::path>{});
        EXPECT_EQ(test::names_in(shared_versions_dir(data)),
                  (std::vector<fs::path>{"1.21.1", "1.21.1.lock", "log-configs"}));
        EXPECT_EQ(test::names_in(shared_versions_dir(data) / "1.21.1"), (std::vector<fs::path>{"1.21.1.jar", "1.21.1.json"}));
    }
}

// A staging folder a failed install kept is taken up by the next install,
// whatever document the metadata names by then: the version switches to
// exactly that document's files, and only what the staging folder and the
// stores do not hold for it is fetched. Each case starts from a re-publish
// whose install failed on an object its new index adds, with the new jar,
// library, logging configuration and index staged.
TEST_F(VersionInstallTest, AKeptStagingFolderIsTakenUpForTheDocumentNamedThen) {
    struct Case {
        std::string name;
        // What follows the failed install; gives the version as it is
        // finally published.
        std::function<Mirror(const Republished&)> then;
        // What the last install fetches besides the two metadata documents.
        std::function<std::vector<std::string>(const Republished&)> fetched;
    };
    const Blob fresh = blob("fresh jar");
    const auto with_fresh_library = [&](Mirror m) {
        m.libraries.push_back({"com.example:fresh:1.0", "com/example/fresh/1.0/fresh-1.0.jar", fresh});
        return m;
    };
    std::optional<ScopedTestSeams> remounted;
    const std::vector<Case> cases = {
        {"the document failing after a staging folder was kept",
         [&](const Republished& r) {
             // Published again, its document cannot be had.
             Mirror again = with_fresh_library(r.mirror);
             publish(again);
             server.on("GET", "/version.json", Reply::status_code(404));
             EXPECT_FALSE(install());
             const auto kept = staging_folders(data);
             EXPECT_EQ(kept.size(), 1u);
             if (!kept.empty()) {
                 EXPECT_EQ(test::read_file(kept[0] / "1.21.1.jar"), r.mirror.client.bytes);
             }
             return again;
         },
         [](const Republished& r) {
             return std::vector<std::string>{"/version.json", "/lib/5", r.added_object_target};
         }},
        {"the deciding rename failing",
         [&](const Republished& r) {
             publish(r.mirror);
             const fs::path versions = shared_versions_dir(data);
             ScopedTestSeams seams(TestSeams{.before_commit = [&](const fs::path& temp) -> Status {
                 if (temp.parent_path() != versions || !temp.filename().native().starts_with("1.21.1.next.")) return {};
                 return io_error_at(temp, IoError::from_errno(EIO));
             }});
             EXPECT_FALSE(install());
             EXPECT_FALSE(switch_under_way(data, "1.21.1"));
             EXPECT_EQ(staging_folders(data).size(), 1u);
             return r.mirror;
         },
         [](const Republished&) { return std::vector<std::string>{}; }},
        {"another version's first install in a new process",
         [&](const Republished& r) {
             // A new process sweeps the versions tree at its first install.
             network = *http_client();
             EXPECT_FALSE(install("1.20.6"));
             EXPECT_EQ(staging_folders(data).size(), 1u);
             return r.mirror;
         },
         [](const Republished& r) { return std::vector<std::string>{r.added_object_target}; }},
        {"a staging folder taken up again by a re-publish that reverts the index and a library",
         [&](const Republished& r) {
             // The version in place again, its new client jar kept, with one
             // more library.
             Mirror reverted = with_fresh_library(mirror);
             reverted.client = r.mirror.client;
             return reverted;
         },
         [](const Republished&) { return std::vector<std::string>{"/version.json", "/lib/4"}; }},
        {"the data folder renamed on its disk, then a new process",
         [&](const Republished& r) {
             // Its identity goes with it: the staging folder is still its own.
             const fs::path moved = tmp / "data-renamed";
             fs::rename(data, moved);
             std::map<std::string, std::string> records;
             for (const auto& [key, digest] : checked_for) records[(moved / fs::path(key).filename()).native()] = digest;
             checked_for = std::move(records);
             data = moved;
             network = *http_client();
             return r.mirror;
         },
         [](const Republished& r) { return std::vector<std::string>{r.added_object_target}; }},
        {"the disk given another device number at a reboot, then a new process",
         [&](const Republished& r) {
             // Its identity stays: the staging folder is still its own.
             remounted.emplace(TestSeams{.device_seen = [](std::uint64_t device) { return device + 7919; }});
             network = *http_client();
             return r.mirror;
         },
         [](const Republished& r) { return std::vector<std::string>{r.added_object_target}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remounted.reset();
        Republished r;
        std::vector<std::string> before_switch;
        ASSERT_NO_FATAL_FAILURE(install_then_republish(r, before_switch));
        server.on("GET", r.added_object_target, Reply::status_code(404));
        ASSERT_FALSE(install());
        ASSERT_EQ(staging_folders(data).size(), 1u);

        const Mirror last = c.then(r);
        EXPECT_EQ(what_a_play_reads(data, r.changed_library), before_switch);
        publish(last);
        const auto before = server.requests().size();
        auto switched = install();
        ASSERT_TRUE(switched) << switched.error().message();
        auto asked = server.targets_since(before);
        std::erase_if(asked, [](const std::string& t) { return t == "/manifest.json" || t == "/java/index.json"; });
        auto expected = c.fetched(r);
        std::sort(asked.begin(), asked.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(asked, expected);
        EXPECT_EQ(switched->version.libraries.size(), last.libraries.size());
        ASSERT_NO_FATAL_FAILURE(expect_in_place_as_named(data));
        EXPECT_EQ(test::names_in(shared_versions_dir(data)),
                  (std::vector<fs::path>{"1.21.1", "1.21.1.lock", "log-configs"}));

        // Offline, the version switched in installs as it is.
        const auto in_place = what_a_play_reads(data, r.changed_library);
        auto offline = install_offline();
        ASSERT_TRUE(offline) << offline.error().message();
        EXPECT_EQ(what_a_play_reads(data, r.changed_library), in_place);
        ASSERT_NO_FATAL_FAILURE(expect_in_place_as_named(data));
    }
}

// Two versions naming one asset index id. The index re-published through
// one version's switch is the one in place for both: the other version,
// whose document still names the old index, installs offline on the whole
// index in place, and neither version's install fetches its own index back
// over the other's. A version whose document in place is not the one the
// stores were checked for takes no index on another's word.
TEST_F(VersionInstallTest, AnAssetIndexSharedByIdIsTakenAsItStandsNotFetchedBackAndForth) {
    Mirror other = mirror;
    other.listed_id = "1.21";
    other.prefix = "/other";
    test::publish_versions(server, {mirror, other});
    ASSERT_TRUE(install("1.21.1"));
    ASSERT_TRUE(install("1.21"));
    const fs::path index = asset_indexes_dir(data) / "17.json";

    Mirror again = mirror;
    again.objects["minecraft/lang/fr_fr.json"] = blob(R"({"c":"d"})");
    test::publish_versions(server, {again, other});
    ASSERT_TRUE(install("1.21.1"));
    const std::string switched_in = test::read_file(index);
    ASSERT_EQ(test::read_file(marker(data)), sha1_hex(switched_in));

    auto offline = install_offline("1.21");
    ASSERT_TRUE(offline) << offline.error().message();
    const auto before = server.requests().size();
    for (const char* id : {"1.21", "1.21.1", "1.21", "1.21.1"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(install(id));
        EXPECT_EQ(test::read_file(index), switched_in);
        EXPECT_EQ(test::read_file(marker(data)), sha1_hex(switched_in));
    }
    for (const auto& t : server.targets_since(before)) EXPECT_FALSE(t.ends_with("/asset-index.json")) << t;

    // The other version's stores checked for another document than the one
    // in place: its own index is fetched.
    checked_for.clear();
    ASSERT_TRUE(install("1.21"));
    EXPECT_NE(test::read_file(index), switched_in);
}

// A kill anywhere in a decided switch: the version is not played until the
// switch completes, which the next install does before anything, offline
// too; before the decision, the version in place stands. Each commit of the
// switch fails in turn, as a kill there would leave it.
TEST_F(VersionInstallTest, ASwitchStoppedAtAnyStepIsCompletedByTheNextInstallOffline) {
    struct Case {
        std::string name;
        // The temporary whose commit fails; none when none does.
        std::function<bool(const fs::path&)> fails;
        bool decided;
        // The file system refuses to rename the version's folder, as an
        // overlay file system's lower layer does: its files are moved in.
        bool exdev = false;
    };
    const auto named = [](std::string_view start, fs::path folder) {
        return [start = std::string(start), folder = std::move(folder)](const fs::path& temp) {
            return temp.filename().native().starts_with(start) && temp.parent_path() == folder;
        };
    };
    const fs::path version_folder = shared_versions_dir(data) / "1.21.1";
    const std::vector<Case> cases = {
        {"the decision", named("1.21.1.next.", shared_versions_dir(data)), false},
        {"the changed library put in place",
         named("lwjgl-3.3.3.jar.", shared_libraries_dir(data) / "org/lwjgl/lwjgl/3.3.3"), true},
        {"the asset index put in place", named("17.json.", asset_indexes_dir(data)), true},
        {"the asset marker", named("17.complete.", asset_indexes_dir(data)), true},
        {"nothing, the version's folder not renamed", nullptr, true, true},
        {"the document moved in, the version's folder not renamed", named("1.21.1.json.", version_folder), true, true},
        {"the jar moved in, the version's folder not renamed", named("1.21.1.jar.", version_folder), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Republished r;
        std::vector<std::string> before_switch;
        ASSERT_NO_FATAL_FAILURE(install_then_republish(r, before_switch));
        // The file system's refusal holds for the whole case; a commit fails
        // once, as a kill there would leave it.
        std::atomic<bool> armed{true};
        ScopedTestSeams seams(TestSeams{
            .before_commit = [&](const fs::path& temp) -> Status {
                if (!c.fails || !c.fails(temp) || !armed.exchange(false)) return {};
                return io_error_at(temp, IoError::from_errno(EIO));
            },
            .before_exchange = [&](const fs::path& folder) -> Status {
                if (!c.exdev) return {};
                return io_error_at(folder, IoError::from_errno(EXDEV));
            }});
        auto first = install();
        EXPECT_EQ(static_cast<bool>(first), !c.fails);
        // Stopped moving the files in: the error says why plainly.
        if (!first && c.exdev) {
            EXPECT_NE(first.error().message().find("refuses to rename the version's folder"), std::string::npos)
                << first.error().message();
        }
        EXPECT_EQ(switch_under_way(data, "1.21.1"), c.decided && c.fails);
        if (!c.decided) {
            EXPECT_EQ(what_a_play_reads(data, r.changed_library), before_switch);
        }

        auto offline = install_offline();
        ASSERT_TRUE(offline) << offline.error().message();
        EXPECT_FALSE(switch_under_way(data, "1.21.1"));
        const auto now = what_a_play_reads(data, r.changed_library);
        if (!c.decided) {
            EXPECT_EQ(now, before_switch);
            continue;
        }
        EXPECT_EQ(now[1], r.mirror.client.bytes);
        EXPECT_EQ(now[2], "lwjgl jar, rebuilt");
        EXPECT_EQ(now[3], r.mirror.log_config.bytes);
        EXPECT_EQ(now[5], sha1_hex(now[4]));
        EXPECT_EQ(offline->version.libraries.size(), 5u);
        EXPECT_EQ(test::names_in(shared_versions_dir(data) / "1.21.1"), (std::vector<fs::path>{"1.21.1.jar", "1.21.1.json"}));
        EXPECT_EQ(test::names_in(shared_versions_dir(data)), (std::vector<fs::path>{"1.21.1", "1.21.1.lock", "log-configs"}));
        ASSERT_NO_FATAL_FAILURE(expect_in_place_as_named(data));
    }
}

// The old folder of an earlier switch that could not all be removed (a
// file the player made unremovable, an I/O error) stands at the name the
// next switch is decided by: that switch removes it first. While something
// else stands there (a switch another process decided, then killed), the
// switch waits, keeping what it fetched, and the next install completes the
// one under way before its own.
TEST_F(VersionInstallTest, WhatStandsAtTheNextFolderNeverCostsTheFetchedFiles) {
    Republished r;
    std::vector<std::string> before_switch;
    ASSERT_NO_FATAL_FAILURE(install_then_republish(r, before_switch));
    const fs::path next = version_next_dir(data, "1.21.1");
    test::write_file(next / "1.21.1.json", "an old document");
    auto switched = install();
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_EQ(test::read_file(client_jar_path(data, "1.21.1")), r.mirror.client.bytes);
    EXPECT_EQ(test::names_in(shared_versions_dir(data)), (std::vector<fs::path>{"1.21.1", "1.21.1.lock", "log-configs"}));

    ASSERT_NO_FATAL_FAILURE(install_then_republish(r, before_switch));
    // A decided switch of the version in place, to its own document again.
    fs::create_directories(next);
    fs::copy_file(version_json_path(data, "1.21.1"), next / "1.21.1.json");
    fs::copy_file(client_jar_path(data, "1.21.1"), next / "1.21.1.jar");
    Reply held = Reply::ok(r.mirror.client.bytes);
    held.hold = std::make_shared<test::Gate>();
    server.on("GET", "/client.jar", held);
    const auto jar_asked = server.count("/client.jar");
    auto pass = std::async(std::launch::async, [this] { return install(); });
    ASSERT_TRUE(test::eventually([&] { return server.count("/client.jar") > jar_asked; }));
    // Decided once this install has begun.
    test::write_file(next / ".switching", "");
    held.hold->open();
    auto waited = pass.get();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(what_a_play_reads(data, r.changed_library), before_switch);

    server.on("GET", "/client.jar", Reply::ok(r.mirror.client.bytes));
    const auto before = server.requests().size();
    auto completed = install();
    ASSERT_TRUE(completed) << completed.error().message();
    EXPECT_EQ(test::read_file(client_jar_path(data, "1.21.1")), r.mirror.client.bytes);
    for (const auto& t : server.targets_since(before))
        EXPECT_TRUE(t == "/manifest.json" || t == "/java/index.json" || t == "/version.json") << t;
    EXPECT_EQ(test::names_in(shared_versions_dir(data)), (std::vector<fs::path>{"1.21.1", "1.21.1.lock", "log-configs"}));
}

// A game holds its version: a re-published form waits while it runs (the
// version in place is installed, with a warning), and one that started
// while the new form was fetched stops the switch, which the next install
// makes with what was fetched.
TEST_F(VersionInstallTest, AVersionAGameHoldsIsNotSwitchedUnderIt) {
    publish(mirror);
    ASSERT_TRUE(install());
    const auto r = republish(mirror);
    const auto before_switch = what_a_play_reads(data, r.changed_library);
    publish(r.mirror);
    {
        auto game = try_hold_version(data, "1.21.1");
        ASSERT_TRUE(game && *game);
        test::LogCapture logs;
        auto before = server.requests().size();
        auto kept = install();
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_EQ(logs.matching("this version is in use").size(), 1u);
        EXPECT_EQ(what_a_play_reads(data, r.changed_library), before_switch);
        EXPECT_EQ(kept->version.libraries.size(), 4u);  // the version in place
        for (const auto& t : server.targets_since(before)) EXPECT_NE(t, "/client.jar");
    }

    Reply held = Reply::ok(r.mirror.client.bytes);
    held.hold = std::make_shared<test::Gate>();
    server.on("GET", "/client.jar", held);
    const auto jar_asked = server.count("/client.jar");
    auto pass = std::async(std::launch::async, [this] { return install(); });
    ASSERT_TRUE(test::eventually([&] { return server.count("/client.jar") > jar_asked; }));
    auto game = try_hold_version(data, "1.21.1");
    ASSERT_TRUE(game && *game);
    held.hold->open();
    auto refused = pass.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Busy);
    EXPECT_EQ(refused.error().busy_cause(), BusyCause::VersionInUse) << refused.error().debug();
    EXPECT_EQ(what_a_play_reads(data, r.changed_library), before_switch);
    game->reset();

    auto before = server.requests().size();
    ASSERT_TRUE(install());
    EXPECT_EQ(test::read_file(client_jar_path(data, "1.21.1")), r.mirror.client.bytes);
    for (const auto& t : server.targets_since(before))
        EXPECT_TRUE(t == "/manifest.json" || t == "/java/index.json" || t == "/version.json") << t;
}

// Another process at the version while an install that took it as it
// stands (from its saved document, the metadata unreachable) waits on an
// asset object, its marker to be written after. A switch that process
// decided and did not complete (it was killed) may have put the new
// document's files in place; a document and jar put in the version's folder
// behind every hold leave the folder as it was: either way the install gives
// no profile of the version as it read it (completing a switch under way
// first) and answers busy. A re-published form fetched meanwhile is not
// switched in while the install holds the version, whether the folder would
// be renamed or its files replaced one by one: its switch answers busy, and
// the install hands out the document it read with every file it names, the
// marker over the index it walked. The next install takes the version as it
// then stands.
TEST_F(VersionInstallTest, AnotherProcessAtTheVersionWhileAnInstallRunsNeverMakesItsProfileAMix) {
    enum class Other { SwitchLeftUnderWay, FilesReplacedBehindTheHold, Switch };
    struct Case {
        std::string name;
        Other other;
        // The file system refuses to rename the version's folder, as an
        // overlay file system's lower layer does.
        bool exdev = false;
    };
    const std::vector<Case> cases = {
        {"a switch decided, then killed", Other::SwitchLeftUnderWay},
        {"the document and jar replaced in the version's folder", Other::FilesReplacedBehindTheHold},
        {"a re-published form switched in", Other::Switch},
        {"a re-published form switched in file by file", Other::Switch, true},
    };
    const Blob& waited = mirror.objects.at("minecraft/lang/en_us.json");
    const std::string waited_target = fmt::format("/objects/{}/{}", waited.sha1.substr(0, 2), waited.sha1);
    down.on("GET", test::kMirrorManifest, Reply::status_code(503));
    down.on("GET", test::kMirrorJavaIndex, Reply::status_code(503));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Republished r;
        std::vector<std::string> before_switch;
        ASSERT_NO_FATAL_FAILURE(install_then_republish(r, before_switch));
        ScopedTestSeams seams(TestSeams{.before_exchange = [&](const fs::path& folder) -> Status {
            if (!c.exdev) return {};
            return io_error_at(folder, IoError::from_errno(EXDEV));
        }});
        // The other process's install of the re-published form, its new
        // jar on its way when the install as it stands begins.
        std::future<Result<LaunchProfile>> switching;
        Reply jar = Reply::ok(r.mirror.client.bytes);
        jar.hold = std::make_shared<test::Gate>();
        if (c.other == Other::Switch) {
            // Its stages go side by side: the object it would fetch itself,
            // once lost, waits with its jar.
            server.on("GET", "/client.jar", jar);
            Reply object_too = Reply::ok(waited.bytes);
            object_too.hold = jar.hold;
            server.on("GET", waited_target, object_too);
            const auto jar_asked = server.count("/client.jar");
            switching = std::async(std::launch::async, [this] { return install(); });
            ASSERT_TRUE(test::eventually([&] { return server.count("/client.jar") > jar_asked; }));
        }

        // An object lost, with the marker that vouched for it: the install
        // as it stands waits on its fetch.
        fs::remove(asset_objects_dir(data) / waited.sha1.substr(0, 2) / waited.sha1);
        fs::remove(objects_marker(data));
        Reply object = Reply::ok(waited.bytes);
        object.hold = std::make_shared<test::Gate>();
        down.on("GET", waited_target, object);
        const auto object_asked = down.count(waited_target);
        InstallContext as_it_stands{GameEndpoints(down.url(test::kMirrorManifest), down.url(test::kMirrorObjects),
                                                  down.url(test::kMirrorJavaIndex)),
                                    HostPlatform{}, network, data, UrlPolicy{true}};
        auto pass = std::async(std::launch::async, [this, ctx = std::move(as_it_stands)]() mutable {
            return rt.block_on(install_version(std::move(ctx), "1.21.1", ProgressSink{}));
        });
        ASSERT_TRUE(test::eventually([&] { return down.count(waited_target) > object_asked; }));

        switch (c.other) {
            case Other::SwitchLeftUnderWay: {
                // Decided, then killed: its next folder marked.
                const fs::path next = version_next_dir(data, "1.21.1");
                fs::create_directories(next);
                fs::copy_file(version_json_path(data, "1.21.1"), next / "1.21.1.json");
                test::write_file(next / "1.21.1.jar", "the other process's jar");
                test::write_file(next / ".switching", "");
                break;
            }
            case Other::FilesReplacedBehindTheHold: {
                const fs::path elsewhere = tmp / "elsewhere";
                ASSERT_TRUE(install_in(elsewhere));
                test::write_file(version_json_path(data, "1.21.1"),
                                 test::read_file(version_json_path(elsewhere, "1.21.1")));
                test::write_file(client_jar_path(data, "1.21.1"), test::read_file(client_jar_path(elsewhere, "1.21.1")));
                break;
            }
            case Other::Switch: {
                jar.hold->open();
                auto refused = switching.get();
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error().kind(), CoreError::Kind::Busy) << refused.error().message();
                EXPECT_EQ(refused.error().busy_cause(), BusyCause::VersionInUse) << refused.error().debug();
                EXPECT_EQ(test::read_file(version_json_path(data, "1.21.1")), before_switch[0]);
                break;
            }
        }
        object.hold->open();
        auto installed = pass.get();
        if (c.other == Other::Switch) {
            ASSERT_TRUE(installed) << installed.error().message();
            // Held by the profile: what it names is what stands.
            EXPECT_EQ(installed->profile.version.libraries.size(), 4u);
            EXPECT_EQ(what_a_play_reads(data, r.changed_library), before_switch);
            ASSERT_NO_FATAL_FAILURE(expect_in_place_as_named(data));
            installed->profile.hold.reset();
        } else {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().kind(), CoreError::Kind::Busy) << installed.error().message();
            EXPECT_EQ(installed.error().busy_cause(), BusyCause::VersionSwitching) << installed.error().debug();
            EXPECT_FALSE(switch_under_way(data, "1.21.1"));
        }
        if (c.other == Other::SwitchLeftUnderWay) {
            EXPECT_EQ(test::read_file(client_jar_path(data, "1.21.1")), "the other process's jar");
        }

        auto next_install = install();
        ASSERT_TRUE(next_install) << next_install.error().message();
        ASSERT_NO_FATAL_FAILURE(expect_in_place_as_named(data));
        EXPECT_EQ(next_install->version.libraries.size(), 5u);
        EXPECT_EQ(test::read_file(client_jar_path(data, "1.21.1")), r.mirror.client.bytes);
    }
}

TEST_F(VersionInstallTest, CancellingMidBatchEndsCancelledWithNoPartialFile) {
    const Blob& big = mirror.objects.at("minecraft/sounds/click.ogg");
    publish(mirror);
    const auto target = fmt::format("/objects/{}/{}", big.sha1.substr(0, 2), big.sha1);
    Reply held = Reply::ok(big.bytes);
    held.stall_after = big.bytes.size() / 2;  // half the body, then silence
    server.on("GET", target, held);

    auto result = std::async(std::launch::async, [this] { return install(); });
    // Stopped while the object comes, once the stages beside the assets
    // ended (the assets' stage is reported only then).
    ASSERT_TRUE(test::eventually([&] {
        const auto reported = stages();
        return server.count(target) >= 1 && !reported.empty() && reported.back() == "stage:5";
    }));
    network.cancel.cancel();
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Cancelled);
    EXPECT_EQ(partial_files(tmp.path()), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(asset_objects_dir(data) / big.sha1.substr(0, 2) / big.sha1));
    EXPECT_FALSE(fs::exists(marker(data)));
    // What was fetched stays for the next install: the runtime, the
    // libraries, and the new version's document and jar aside.
    const auto before = server.requests().size();
    network = *http_client();
    server.on("GET", target, Reply::ok(big.bytes));
    ASSERT_TRUE(install());
    for (const auto& t : server.targets_since(before))
        EXPECT_TRUE(t == "/manifest.json" || t == "/java/index.json" || t == "/version.json" || t == "/asset-index.json" ||
                    t.starts_with("/objects/"))
            << t;
    EXPECT_TRUE(fs::exists(client_jar_path(data, "1.21.1")));
}

// A repair the player stops during its check of the objects leaves the
// marker as it found it while every object it judged was whole; once it
// found one missing (stopped while fetching it), the marker went before the
// fetch: it no longer vouches for an object that is not there. Either way
// the next repair finishes the check and the marker names the index again.
TEST_F(VersionInstallTest, ARepairStoppedDuringItsObjectCheckKeepsTheMarkerOnlyWhileEveryObjectWasWhole) {
    struct Case {
        std::string name;
        bool lost;  // an object is missing; its fetch stalls
    };
    const std::vector<Case> cases = {
        {"every object judged whole so far", false},
        {"stopped while fetching a lost object", true},
    };
    const Blob& big = mirror.objects.at("minecraft/sounds/click.ogg");
    const auto target = fmt::format("/objects/{}/{}", big.sha1.substr(0, 2), big.sha1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_data();
        publish(mirror);
        ASSERT_TRUE(install());
        const std::string vouched = test::read_file(objects_marker(data));
        if (c.lost) {
            fs::remove(asset_objects_dir(data) / big.sha1.substr(0, 2) / big.sha1);
            Reply held = Reply::ok(big.bytes);
            held.stall_after = big.bytes.size() / 2;
            server.on("GET", target, held);
        }
        // Without a lost object, the player stops the repair as its check of
        // the objects begins: the first report of the assets' batch.
        auto in_assets = std::make_shared<std::atomic<bool>>(false);
        progress = ProgressSink([this, lost = c.lost, in_assets](const ProgressEvent& e) {
            if (e.kind == ProgressEvent::Kind::Stage) in_assets->store(e.stage == InstallStage::Assets);
            if (!lost && in_assets->load() && e.kind == ProgressEvent::Kind::Files) network.cancel.cancel();
        });

        verify = true;
        const auto asked = server.count(target);
        const auto objects_asked = [&] {
            std::size_t n = 0;
            for (const auto& r : server.requests()) n += r.target.starts_with("/objects/");
            return n;
        };
        const auto objects_before = objects_asked();
        auto repair = std::async(std::launch::async, [this] { return install(); });
        if (c.lost) {
            ASSERT_TRUE(test::eventually([&] { return server.count(target) > asked; }));
            network.cancel.cancel();
        }
        auto stopped = repair.get();
        if (c.lost) {
            ASSERT_FALSE(stopped);
            EXPECT_EQ(stopped.error().kind(), CoreError::Kind::Cancelled);
            EXPECT_FALSE(fs::exists(objects_marker(data)));
        } else {
            // Nothing needed a request: the check ran to its end.
            EXPECT_TRUE(stopped) << stopped.error().message();
            EXPECT_EQ(test::read_file(objects_marker(data)), vouched);
            EXPECT_EQ(objects_asked(), objects_before);
        }

        network = *http_client();
        progress = progress_log.sink();
        server.on("GET", target, Reply::ok(big.bytes));
        ASSERT_TRUE(install());
        verify = false;
        EXPECT_EQ(test::read_file(asset_objects_dir(data) / big.sha1.substr(0, 2) / big.sha1), big.bytes);
        EXPECT_EQ(test::read_file(objects_marker(data)), vouched);
    }
}

// Hostile metadata: each case in a data folder of its own, which must be all
// that the case's folder holds afterwards.
TEST_F(VersionInstallTest, HostileMetadataIsRefusedAndWritesNothingOutside) {
    struct Case {
        std::string name;
        std::function<void(Mirror&)> edit;
        CoreError::Kind expected;
        std::string never;  // no request target begins with this: refused before it is fetched
        std::string id = "1.21.1";
        UrlPolicy urls{true};
        // Found wrong only once fetched: the stages beside it, whose files
        // come meanwhile, may have fetched theirs and put them in place.
        bool found_fetched = false;
    };
    std::vector<Case> cases = {
        {"version id climbs out", [](Mirror& m) { m.listed_id = "../../escape"; }, CoreError::Kind::InvalidData, "/",
         "../../escape"},
        {"version id with a slash", [](Mirror& m) { m.listed_id = "a/b"; }, CoreError::Kind::InvalidData, "/", "a/b"},
        {"java component climbs out", [](Mirror& m) { m.component = "../../escape"; }, CoreError::Kind::InvalidData,
         "/java/"},
        {"client over plain http elsewhere", [](Mirror& m) { m.client_url = "http://example.invalid/client.jar"; },
         CoreError::Kind::InvalidData, "/client.jar"},
        {"client with a wrong digest", [](Mirror& m) { m.client_sha1 = std::string(40, 'a'); },
         CoreError::Kind::Integrity, "/client.jar/", "1.21.1", UrlPolicy{true}, true},
        {"library path climbs out", [](Mirror& m) { m.libraries[1].path = "../../../escape.jar"; },
         CoreError::Kind::InvalidData, "/lib/"},
        {"absolute library path", [&](Mirror& m) { m.libraries[1].path = (tmp / "escape.jar").string(); },
         CoreError::Kind::InvalidData, "/lib/"},
        {"one library path, two contents", [](Mirror& m) { m.libraries[2].jar = blob("other"); },
         CoreError::Kind::InvalidData, "/lib/"},
        {"log configuration id climbs out", [](Mirror& m) { m.log_id = "../../../escape.xml"; },
         CoreError::Kind::InvalidData, "/log-config.xml"},
        {"asset index id climbs out", [](Mirror& m) { m.index_id = "../../../escape"; }, CoreError::Kind::InvalidData,
         "/asset-index.json"},
        {"asset hash that is not hex", [](Mirror& m) { m.bad_object_hash = std::string(39, 'a') + "g"; },
         CoreError::Kind::InvalidData, "/objects/"},
        {"asset hash that climbs out", [](Mirror& m) { m.bad_object_hash = "../../../../../../../../../../escape1234"; },
         CoreError::Kind::InvalidData, "/objects/"},
        {"documents over http when only https is allowed", [](Mirror&) {}, CoreError::Kind::InvalidData,
         "/version.json", "1.21.1", UrlPolicy{}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto root = test::case_data_dir(tmp, i);
        const auto folder = root.parent_path();
        Mirror m;
        c.edit(m);
        publish(m);
        auto before = server.requests().size();

        auto r = install_in(root, c.id, c.urls);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.expected) << r.error().message();
        EXPECT_EQ(test::names_in(folder), std::vector<fs::path>{"data"});
        for (const char* name : {"escape", "escape.jar", "escape.xml", "escape1234"})
            EXPECT_FALSE(fs::exists(tmp / name)) << name;
        EXPECT_EQ(partial_files(folder), std::vector<fs::path>{});
        if (c.found_fetched) {
            EXPECT_FALSE(fs::exists(client_jar_path(root, "1.21.1")));
            continue;
        }
        EXPECT_FALSE(fs::exists(marker(root)));
        for (const auto& t : server.targets_since(before)) {
            EXPECT_FALSE(t.starts_with(c.never)) << t;
            EXPECT_FALSE(t.starts_with("/objects/")) << t;
        }
    }
}

}  // namespace
}  // namespace corv::install
