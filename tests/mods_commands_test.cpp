// The mods commands run headless through `corv-cmd command`, against a
// loopback fake of Modrinth (API and CDN) and of Fabric's metadata: one
// player's story of installing a mod with its dependency, looking at it,
// updating, disabling and removing it, each change synced into the instance;
// and the exact requests of the searches, metadata and update queries.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/json/json.hpp"
#include "core/launcher/launcher.hpp"
#include "core/mods/files.hpp"
#include "core/mods/sync.hpp"
#include "core/paths.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/memory_secrets.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_fixture.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using test::ChildExit;
using test::FakeServer;
using test::Reply;

// The built tool itself is run as a child process, so the fixture tests cover argument parsing,
// exit codes and printed JSON as well as the commands behind them.
const std::string kCorvCmd = (corv::test::binary_dir() / "tools/corv-cmd/corv-cmd").string();
// One mode, "essai", on 1.21.4.
const std::string kModesFile = (corv::test::test_data() / "modes/one-mode.json").string();
// Percent-encoded form of loaders=["fabric"] and game_versions=["1.21.4"]. Routes are registered
// with this query as part of the target, so a change in the encoding or in the order of the
// parameters leaves the request without a route.
const std::string kQuery = "/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.4%22%5D";

// One entry for publish(). The tests fill it by position, so the order of the fields matters: id,
// date, dependencies, jar name.
struct ModVersion {
    std::string id;
    std::string date;
    // Spliced into the reply as raw JSON, unescaped; an empty string is turned into "[]".
    std::string deps;  // the "dependencies" array
    // Since the content follows the id, two versions of a project differ in bytes and hash: "foo-1
    // bytes" and "foo-2 bytes".
    std::string jar;   // its file name; the content is "<id> bytes"
};

// Gives each test its own temporary directory, fake server and pack. Every command is a separate
// process, so what one command leaves for the next lies on disk under `data`; the test process
// reads that same data to check it.
class ModsCommands : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so the server already has its URL and the
    // paths exist to be written to. The pack and loader routes belong here because a sync needs
    // them whatever the test is about.
    ModsCommands() {
        serve_pack();
        server.on("GET", "/meta/v2/versions/loader/1.21.4/0.16.9/profile/json",
                  Reply::ok(R"({"id":"fabric-loader-0.16.9-1.21.4","inheritsFrom":"1.21.4","mainClass":"M","libraries":[]})"));
        // The doubled braces are fmt's escape for literal ones. These base URLs send the child to
        // the fake, which is why the API routes start with /v2 and the Fabric ones with /meta.
        test::write_file(endpoints, fmt::format(R"({{"modrinthApi":"{}","fabricMeta":"{}"}})", server.url("/v2"),
                                                server.url("/meta")));
        // The child reads a copy in the temporary directory, not the shared test data.
        fs::copy_file(kModesFile, modes);
    }

    // The network's pack: one mod of its own, project "PackMod".
    void serve_pack() {
        // Plain text stands in for a real jar. Everything below is derived in a chain: the jar's
        // hashes go into the index, the index into the archive, and the archive's hash and size
        // into the version entry, so the steps can't be reordered.
        const std::string jar = "pack mod";
        const std::string jar_path = "/data/PackMod/versions/v1/pack-mod.jar";
        server.on("GET", jar_path, Reply::ok(jar));
        // The index carries true digests of both kinds. The version entries here and in publish()
        // put "x" for sha512 instead, so the installs in these tests rest on sha1 and size there.
        StreamDigest sha512(StreamDigest::Kind::Sha512);
        sha512.update(jar);
        const std::string index = fmt::format(
            R"({{"name":"Pack","versionId":"1","dependencies":{{"fabric-loader":"0.16.9"}},"files":[{{"path":"mods/pack-mod.jar",)"
            R"("hashes":{{"sha1":"{}","sha512":"{}"}},"downloads":["{}"]}}]}})",
            sha1_hex(jar), sha512.finish_hex(), server.url(jar_path));
        const fs::path mrpack = tmp / "pack.mrpack";
        test::write_zip(mrpack, {{"modrinth.index.json", index}});
        // Read back as bytes because the version entry must state the sha1 and size of the
        // finished archive, not of the index inside it.
        const std::string pack = test::read_file(mrpack);
        server.on("GET", "/pack.mrpack", Reply::ok(pack));
        // The project id comes from the program's own function, so this route follows it if the id
        // changes.
        server.on("GET", fmt::format("/v2/project/{}{}", mods::pack_project_id(), kQuery),
                  Reply::ok(fmt::format(
                      R"([{{"id":"pv1","project_id":"p","name":"n","version_number":"1.0","version_type":"release",)"
                      R"("files":[{{"url":"{}","filename":"p.mrpack","hashes":{{"sha1":"{}","sha512":"x"}},"size":{},"primary":true}}]}}])",
                      server.url("/pack.mrpack"), sha1_hex(pack), pack.size())));
    }

    // A project's versions for the mode, newest first, and their jars on the CDN.
    void publish(const std::string& project, const std::vector<ModVersion>& versions) {
        // Calling publish() again for a project registers its list anew, and the tests count on
        // the newer reply being served: that is how foo-2 gets released and how a held reply is
        // lifted.
        std::string list = "[";
        for (const ModVersion& v : versions) {
            const std::string content = v.id + " bytes";
            const std::string path = fmt::format("/data/{}/versions/{}/{}", project, v.id, v.jar);
            server.on("GET", path, Reply::ok(content));
            // The list starts as "[", so a size above 1 means an entry is already there and a
            // comma must come first. With no versions the loop is skipped and the reply is "[]".
            if (list.size() > 1) list += ",";
            // The version number is made different from the id (foo-1 has "foo-1-number") so that
            // an expected reply shows which of the two a command prints. The size is that of the
            // content: "foo-1 bytes" gives 11.
            list += fmt::format(
                R"({{"id":"{}","project_id":"{}","name":"n","version_number":"{}","version_type":"release",)"
                R"("date_published":"{}","dependencies":{},"files":[{{"url":"{}","filename":"{}",)"
                R"("hashes":{{"sha1":"{}","sha512":"x"}},"size":{},"primary":true}}]}})",
                v.id, project, v.id + "-number", v.date, v.deps.empty() ? "[]" : v.deps, server.url(path), v.jar,
                sha1_hex(content), content.size());
        }
        // The list is registered last, under the same target the tests later compare requests
        // with.
        server.on("GET", versions_target(project), Reply::ok(list + "]"));
    }
    // Shared by the routes and the expectations, so both spell the target the same way.
    static std::string versions_target(const std::string& project) { return "/v2/project/" + project + kQuery; }

    // Runs one command to its end and returns the exit code and output unjudged, which the refusal
    // checks need. `args` is passed as a single argument holding the whole JSON object. The home
    // and data directories named in the environment lie under `tmp`, away from the user's own.
    ChildExit command(const std::string& name, const std::string& args) {
        return test::run_child(kCorvCmd,
                               {"--data", data.string(), "--endpoints", endpoints.string(), "--modes", modes.string(),
                                "command", name, args},
                               {"HOME=" + (tmp / "home").string(), "XDG_DATA_HOME=" + (tmp / "share").string(),
                                "PATH=/usr/bin:/bin"});
    }
    // The command's reply, failing the test when it did not succeed.
    std::string ok(const std::string& name, const std::string& args) {
        // A failure is recorded with EXPECT, since gtest's ASSERT macros can't be used in a
        // function that returns a value. The test therefore goes on after a failed command, with
        // whatever it printed.
        ChildExit r = command(name, args);
        EXPECT_EQ(r.code, 0) << name << " " << args << ": " << r.out << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        // The trailing newlines are gone by now, so callers can compare the reply with a bare JSON
        // string.
        return r.out;
    }
    // Directory iteration has no defined order, hence the sort. Disabled mods appear with their
    // ".disabled" suffix. The iterator throws if the folder does not exist, so call this after a
    // sync has made it.
    std::vector<std::string> mods_folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(instance / "mods")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Reads the list afresh from disk on each call, so it shows what the last command saved. A
    // failed read is recorded and gives an empty list; check the size before indexing unless
    // earlier steps have settled it.
    std::vector<mods::PlayerMod> player_mods() const {
        auto read = mods::load_player_mods(data, "essai");
        EXPECT_TRUE(read);
        return read ? read->mods : std::vector<mods::PlayerMod>{};
    }

    // Must stay first: members are initialised in declaration order, and the paths below are built
    // from `tmp`, with `instance` built from `data`.
    test::TempDir tmp{"corv-mods"};
    FakeServer server;
    fs::path data = tmp / "data";
    fs::path instance = data / "instances" / "essai";
    fs::path endpoints = tmp / "endpoints.json";
    fs::path modes = tmp / "modes.json";
};

// Goes into the "dependencies" field through ModVersion::deps.
const std::string kRequiresLib = R"([{"project_id":"LibProj","dependency_type":"required"}])";

// A single story whose steps build on each other: each command starts from the files the previous
// one left, so a step can't be moved or dropped without revisiting the expectations after it.
TEST_F(ModsCommands, InstallUpdateDisableAndRemoveAModWithItsDependency) {
    publish("FooProj", {{"foo-1", "2026-01-01T00:00:00Z", kRequiresLib, "foo-1.jar"}});
    publish("LibProj", {{"lib-1", "2026-01-01T00:00:00Z", "", "lib-1.jar"}});
    // Both ids are asked for but the answer describes FooProj alone. That leaves LibProj without
    // metadata on purpose, which the overview step further down needs.
    server.on("GET", "/v2/projects?ids=%5B%22FooProj%22%2C%22LibProj%22%5D",
              Reply::ok(R"([{"id":"FooProj","slug":"foo","title":"Foo","description":"does foo","icon_url":"https://cdn/foo.png"}])"));

    // Marks the place in the request log, so that targets_since() returns what this command asked
    // and nothing earlier.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(ok("mods_install", R"({"modeId":"essai","project":"FooProj"})"),
              R"({"adds":["FooProj","LibProj"],"blockers":[],"conflicts":[],"installable":true})");
    auto asked = server.targets_since(before);
    // Three is a lower bound: the install's own lookups come first and in this order, while the
    // requests that follow them are left unchecked. ASSERT guards the indexing below.
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[0], versions_target("FooProj"));
    EXPECT_EQ(asked[1], versions_target("LibProj"));
    EXPECT_EQ(asked[2], "/v2/projects?ids=%5B%22FooProj%22%2C%22LibProj%22%5D");
    EXPECT_EQ(mods_folder(), (std::vector<std::string>{"foo-1.jar", "lib-1.jar", "pack-mod.jar"}));
    // The list keeps the order of "adds": the mod asked for at index 0, its dependency at index 1.
    auto listed = player_mods();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "Foo");
    EXPECT_TRUE(listed[0].metadataChecked);
    EXPECT_EQ(listed[1].slug, "LibProj");  // missing from the metadata answer
    EXPECT_FALSE(listed[1].metadataChecked);
    // This pair of values is what the final removal rests on: LibProj is there for FooProj's sake
    // and was not asked for by the player.
    EXPECT_EQ(listed[1].requiredBy, std::vector<std::string>{"FooProj"});
    EXPECT_FALSE(listed[1].explicit_);

    // Already installed: nothing to do. The pack's own mod: refused too.
    for (std::string project : {"FooProj", "PackMod"}) {
        // A refusal is exit code 1 with a JSON error on standard output, which is why `out` is
        // searched and not `err`.
        ChildExit again = command("mods_install", R"({"modeId":"essai","project":")" + project + R"("})");
        EXPECT_EQ(again.code, 1);
        EXPECT_NE(again.out.find(R"("code":"mods")"), std::string::npos) << again.out;
        EXPECT_NE(again.out.find("nothing to install for " + project), std::string::npos) << again.out;
    }

    // The overview: the metadata lookup for the one mod still unchecked.
    server.on("GET", "/v2/projects?ids=%5B%22LibProj%22%5D",
              Reply::ok(R"([{"id":"LibProj","slug":"lib","title":"","description":""}])"));
    // Only a mode held elsewhere puts the save off: a lock file that cannot
    // be opened fails the overview, naming it, and nothing is saved.
    const fs::path lock_file = corv::mode_lock_path(data, "essai");
    // Earlier commands may have left the lock as a regular file, which would block creating the
    // directory. A directory in its place makes the open fail even for root, whom permission bits
    // would not stop.
    fs::remove(lock_file);
    fs::create_directories(lock_file);
    ChildExit unopened = command("mods_overview", R"({"modeId":"essai"})");
    EXPECT_EQ(unopened.code, 1);
    EXPECT_NE(unopened.out.find(R"("code":"io")"), std::string::npos) << unopened.out;
    EXPECT_NE(unopened.out.find(lock_file.string()), std::string::npos) << unopened.out;
    // The metadata route is already in place at this point, so the flag still being false shows
    // that nothing was saved, not that the answer was missing.
    EXPECT_FALSE(player_mods()[1].metadataChecked);
    // The directory has to go before the next command, or that one would fail on the lock as well.
    fs::remove(lock_file);
    // Whole-string comparison, so key order counts too. Some values show where they come from: the
    // pack's versionNumber "1.0" is from the version entry, not the index's "1"; its name "Pack"
    // is from the index, not the entry's "n"; LibProj's empty title falls back to its slug "lib",
    // and its absent icon becomes null.
    EXPECT_EQ(ok("mods_overview", R"({"modeId":"essai"})"),
              R"({"minecraft":"1.21.4","loader":"0.16.9","pack":{"name":"Pack","versionNumber":"1.0","modCount":1,"files":["pack-mod.jar"]},)"
              R"("installed":[{"project":"FooProj","slug":"foo","name":"Foo","description":"does foo","iconUrl":"https://cdn/foo.png","version":"foo-1","enabled":true,"explicit":true,"stale":false,"providedByPack":false},)"
              R"({"project":"LibProj","slug":"lib","name":"lib","description":"","iconUrl":null,"version":"lib-1","enabled":true,"explicit":false,"stale":false,"providedByPack":false}],)"
              R"("manual":[],"pending":false})");
    // Read from disk, this shows that the overview stored the metadata it fetched and did not
    // merely print it.
    EXPECT_TRUE(player_mods()[1].metadataChecked);

    // A newer version (a beta counts like a release) is reported, then taken.
    publish("FooProj", {{"foo-2", "2026-02-01T00:00:00Z", kRequiresLib, "foo-2.jar"},
                        {"foo-1", "2026-01-01T00:00:00Z", kRequiresLib, "foo-1.jar"}});
    const std::size_t before_updates = server.requests().size();
    // LibProj is looked up as well, but its newest version is the installed one, so it has no
    // entry in the reply.
    EXPECT_EQ(ok("mods_updates", R"({"modeId":"essai"})"), R"({"FooProj":"foo-2"})");
    // Comparing the full list also rules out downloads: checking for updates costs one version
    // request per installed mod and nothing more.
    EXPECT_EQ(server.targets_since(before_updates),
              (std::vector<std::string>{versions_target("FooProj"), versions_target("LibProj")}));
    EXPECT_EQ(ok("mods_update", R"({"modeId":"essai","project":"FooProj"})"), "null");
    // The sync after the update has to delete foo-1.jar as well as add foo-2.jar; with both left,
    // this comparison would fail.
    EXPECT_EQ(mods_folder(), (std::vector<std::string>{"foo-2.jar", "lib-1.jar", "pack-mod.jar"}));

    // Back to the older version by id; an id of no version for the mode is refused.
    ChildExit wrong = command("mods_set_version", R"({"modeId":"essai","project":"FooProj","version":"foo-9"})");
    EXPECT_EQ(wrong.code, 1);
    // The message names the game version, as the id is looked up among the project's versions for
    // this mode.
    EXPECT_NE(wrong.out.find("foo-9 is not a version of FooProj for 1.21.4"), std::string::npos) << wrong.out;
    // Going back works because foo-1 is still in the published list behind foo-2.
    EXPECT_EQ(ok("mods_set_version", R"({"modeId":"essai","project":"FooProj","version":"foo-1"})"), "null");
    EXPECT_EQ(mods_folder(), (std::vector<std::string>{"foo-1.jar", "lib-1.jar", "pack-mod.jar"}));

    // Disabling renames the jar; nothing is downloaded again.
    const std::size_t before_disable = server.requests().size();
    EXPECT_EQ(ok("mods_set_enabled", R"({"modeId":"essai","project":"FooProj","enabled":false})"), "null");
    EXPECT_EQ(mods_folder(), (std::vector<std::string>{"foo-1.jar.disabled", "lib-1.jar", "pack-mod.jar"}));
    // The sync may still make other requests, so the check is limited to FooProj's files on the
    // CDN.
    for (const std::string& t : server.targets_since(before_disable)) EXPECT_EQ(t.find("/data/FooProj/"), std::string::npos) << t;
    ChildExit missing = command("mods_set_enabled", R"({"modeId":"essai","project":"Nope","enabled":true})");
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.out.find("Nope is not installed"), std::string::npos) << missing.out;

    // Removing takes the dependency only it needed.
    EXPECT_EQ(ok("mods_remove", R"({"modeId":"essai","project":"FooProj"})"), R"(["FooProj","LibProj"])");
    // FooProj is disabled at this point and is removed all the same. LibProj goes with it because
    // it was not explicit and nothing else required it.
    EXPECT_TRUE(player_mods().empty());
    // The jar had been renamed to foo-1.jar.disabled, so this also checks that the renamed file is
    // cleaned up.
    EXPECT_EQ(mods_folder(), (std::vector<std::string>{"pack-mod.jar"}));
}

// A change killed at any point leaves the marker down once `mods.json` may
// change: killed in its edit (before the list is written) or in its sync
// (after), the change waits, and the next sync applies it and clears the
// marker. An edit that fails takes back only a marker it left itself.
TEST_F(ModsCommands, AChangeKilledInItsEditOrItsSyncStaysPending) {
    const std::vector<ModVersion> v1{{"foo-1", "2026-01-01T00:00:00Z", "", "foo-1.jar"}};
    // foo-1 stays in the list: after the first kill it is still the version in `mods.json`.
    const std::vector<ModVersion> v2{{"foo-2", "2026-02-01T00:00:00Z", "", "foo-2.jar"}, v1[0]};
    publish("FooProj", v1);
    ok("mods_install", R"({"modeId":"essai","project":"FooProj"})");
    // Published after the install on purpose. Had foo-2 been there before, the install would have
    // taken it and left nothing to update.
    publish("FooProj", v2);
    const fs::path marker = instance / "mods.pending";
    // An edit that is bound to fail, as no mod "Nope" is installed. It is used to see what a
    // failed change does to the marker.
    auto failing_update = [&] { return command("mods_update", R"({"modeId":"essai","project":"Nope"})").code; };

    struct Case {
        const char* what;
        std::string held;           // the request the change is killed at
        std::string listed;         // the version `mods.json` holds after the kill
        std::string jar_after_sync;
    };
    // The order matters. The first case ends with foo-1 still installed, which is the state the
    // second needs for an update; run the other way round, foo-2 would already be in place.
    const Case cases[] = {
        {"killed in its edit", versions_target("FooProj"), "foo-1", "foo-1.jar"},
        {"killed in its sync", "/data/FooProj/versions/foo-2/foo-2.jar", "foo-2", "foo-2.jar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A reply with a gate keeps the child waiting at this request. Nothing in the test opens
        // the gate, so the child can't slip past the point where it is to be killed.
        Reply held = Reply::ok("");
        held.hold = std::make_shared<test::Gate>();
        server.on("GET", c.held, held);
        // The install above has already asked for the version list, so a plain "was requested"
        // would hold at once. Waiting for the count to rise ties it to this child.
        const std::size_t seen = server.count(c.held);
        test::ChildOptions options;
        options.env = {"HOME=" + (tmp / "home").string(), "XDG_DATA_HOME=" + (tmp / "share").string(), "PATH=/usr/bin:/bin"};
        // The child is killed midway and its output is not looked at.
        options.output = test::ChildOutput::null;
        // Started without waiting for its end, unlike run_child(), because the test must act while
        // the command is still running.
        test::Child change = test::Child::start(kCorvCmd,
                                                {"--data", data.string(), "--endpoints", endpoints.string(), "--modes",
                                                 modes.string(), "command", "mods_update",
                                                 R"({"modeId":"essai","project":"FooProj"})"},
                                                options);
        // Once the server has the request, the child is known to be stuck exactly there, so the
        // kill does not depend on timing.
        ASSERT_TRUE(test::eventually([&] { return server.count(c.held) > seen; }));
        // SIGKILL can't be caught, so no cleanup code runs: whatever is found afterwards was
        // already on disk.
        change.signal(SIGKILL);
        // A nonzero signal proves that the child was killed and did not finish by itself.
        EXPECT_NE(change.wait(std::chrono::seconds(60)).signal, 0);
        EXPECT_TRUE(fs::exists(marker));
        ASSERT_EQ(player_mods().size(), 1u);
        // Killed at the version list, the new version is not yet chosen and foo-1 stays; killed at
        // the jar's download, the list already says foo-2 while the folder has yet to follow.
        EXPECT_EQ(player_mods()[0].version, c.listed);
        // Replaces the held reply, be it the list or the jar, with a normal one. Without this the
        // sync below could hang on the same request.
        publish("FooProj", v2);

        // A marker that stood before a failed edit stays.
        EXPECT_EQ(failing_update(), 1);
        EXPECT_TRUE(fs::exists(marker));

        // A plain sync, with no change of its own, has to finish the work; this is the path a
        // pending marker waits for.
        ChildExit synced = test::run_child(
            kCorvCmd, {"--data", data.string(), "--endpoints", endpoints.string(), "--modes", modes.string(), "sync-mods", "essai"},
            *options.env);
        ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(mods_folder(), (std::vector<std::string>{c.jar_after_sync, "pack-mod.jar"}));
    }

    // With no marker before it, a failed edit leaves none.
    EXPECT_EQ(failing_update(), 1);
    EXPECT_FALSE(fs::exists(marker));
}

// Covers the install replies that carry warnings, then follows a dependency as it turns from
// "needed by Foo" into a mod the player asked for.
TEST_F(ModsCommands, InstallReportsBlockersAndConflictsAndMarksADependencyExplicit) {
    // Foo requires a project with no version for the mode and clashes with
    // the pack's own mod: installed all the same, with the warnings.
    publish("FooProj", {{"foo-1", "2026-01-01T00:00:00Z",
                         R"([{"project_id":"LibProj","dependency_type":"required"},)"
                         R"({"project_id":"GoneProj","dependency_type":"required"},)"
                         R"({"project_id":"PackMod","dependency_type":"incompatible"}])",
                         "foo-1.jar"}});
    publish("LibProj", {{"lib-1", "2026-01-01T00:00:00Z", "", "lib-1.jar"}});
    // An empty list is a valid answer, so GoneProj is known but has no version for the mode; that
    // is reported as a missing dependency, not as a failed request.
    publish("GoneProj", {});
    // Brings the pack in first, before the player has any mod, so that the install is weighed
    // against a pack already in place.
    ChildExit synced = test::run_child(kCorvCmd,
                                       {"--data", data.string(), "--endpoints", endpoints.string(), "--modes",
                                        modes.string(), "sync-mods", "essai"},
                                       {"HOME=" + (tmp / "home").string(), "PATH=/usr/bin:/bin"});
    ASSERT_EQ(synced.code, 0) << synced.out << synced.err;

    // Blockers do not prevent the install: "installable" stays true as there is something to add.
    // GoneProj is missing from "adds" and appears in the blocker alone.
    EXPECT_EQ(ok("mods_install", R"({"modeId":"essai","project":"FooProj"})"),
              R"({"adds":["FooProj","LibProj"],"blockers":[{"kind":"missingDependency","project":"FooProj","dep":"GoneProj"}],)"
              R"("conflicts":[{"project":"FooProj","with":"PackMod"}],"installable":true})");
    // Metadata unreadable (no route): entries without it.
    auto listed = player_mods();
    ASSERT_EQ(listed.size(), 2u);
    // Without metadata the project id takes the place of the slug, and the flag stays false so a
    // later lookup can still fill it in.
    EXPECT_EQ(listed[0].slug, "FooProj");
    EXPECT_EQ(listed[0].iconUrl, std::nullopt);
    EXPECT_FALSE(listed[0].metadataChecked);

    // The dependency asked for by name becomes the player's own.
    EXPECT_EQ(ok("mods_install", R"({"modeId":"essai","project":"LibProj"})"),
              R"({"adds":["LibProj"],"blockers":[],"conflicts":[],"installable":true})");
    // The same entry, still at index 1, is now explicit. "adds" named LibProj although its jar was
    // already there, whereas a second install of an explicit mod is refused as nothing to install.
    EXPECT_TRUE(player_mods()[1].explicit_);
    // Removing Foo now leaves Lib in place.
    EXPECT_EQ(ok("mods_remove", R"({"modeId":"essai","project":"FooProj"})"), R"(["FooProj"])");
    EXPECT_EQ(mods_folder(), (std::vector<std::string>{"lib-1.jar", "pack-mod.jar"}));

    // Unknown mode: the mods code, before any request.
    const std::size_t before = server.requests().size();
    ChildExit unknown = command("mods_remove", R"({"modeId":"nope","project":"FooProj"})");
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.out.find(R"("code":"mods","message":"unknown mode nope")"), std::string::npos) << unknown.out;
    // An equal count shows that the mode is checked before the network is used.
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(ModsCommands, SearchAndVersionListSendTheExactRequests) {
    // Brings in the pack, so that the search can mark PackMod as "inPack".
    ChildExit synced = test::run_child(kCorvCmd,
                                       {"--data", data.string(), "--endpoints", endpoints.string(), "--modes",
                                        modes.string(), "sync-mods", "essai"},
                                       {"HOME=" + (tmp / "home").string(), "PATH=/usr/bin:/bin"});
    ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
    // Written straight into the list instead of installed, since the fake has no versions for
    // MineProj. Fields not set here keep their defaults.
    mods::PlayerMod mine;
    mine.project = "MineProj";
    mine.slug = "mine";
    mine.version = "m1";
    ASSERT_TRUE(mods::save_player_mods(data, "essai", {mine}));

    // One hit for each state: in the pack, installed, installable. They also leave out fields in
    // turn, and the last download count is the largest unsigned 64-bit value, 2^64 - 1, which a
    // signed integer or a double could not carry through unchanged.
    const std::string hits =
        R"({"hits":[{"project_id":"PackMod","slug":"pm","title":"Pack Mod","categories":["x"],"icon_url":"https://i/pm.png","downloads":5,"author":"a"},)"
        R"({"project_id":"MineProj","slug":"mine","title":"Mine","description":"d","downloads":7,"author":"b"},)"
        R"({"project_id":"NewProj","slug":"new","title":"New","downloads":18446744073709551615,"author":"c"}],"total_hits":3,"offset":24})";
    // Decodes to [["project_type:mod"],["categories:fabric"],["versions:1.21.4"] with the outer
    // bracket left open, so that a further group can be appended before the closing %5D.
    const std::string facets = "%5B%5B%22project_type%3Amod%22%5D%2C%5B%22categories%3Afabric%22%5D%2C%5B%22versions%3A1.21.4%22%5D";
    // The space in the query must be sent as %20, not as a plus sign. The limit of 24 is not among
    // the arguments; the command adds it.
    const std::string with_category = "/v2/search?query=fast%20render&facets=" + facets +
                                      "%2C%5B%22categories%3Aoptimization%22%5D%5D&index=downloads&offset=24&limit=24";
    const std::string without = "/v2/search?query=fast%20render&facets=" + facets + "%5D&index=downloads&offset=24&limit=24";
    server.on("GET", with_category, Reply::ok(hits));
    server.on("GET", without, Reply::ok(hits));
    // An absent description becomes an empty string and an absent icon becomes null. Upstream
    // fields such as "categories" are dropped, and "total_hits" is renamed to "total".
    const std::string expected =
        R"({"hits":[{"project":"PackMod","slug":"pm","title":"Pack Mod","description":"","iconUrl":"https://i/pm.png","downloads":5,"author":"a","state":"inPack"},)"
        R"({"project":"MineProj","slug":"mine","title":"Mine","description":"d","iconUrl":null,"downloads":7,"author":"b","state":"installed"},)"
        R"({"project":"NewProj","slug":"new","title":"New","description":"","iconUrl":null,"downloads":18446744073709551615,"author":"c","state":"installable"}],"total":3,"offset":24})";
    // A category given, given as null, and left out. The last two must lead to the same request,
    // without a category group.
    for (std::string category : {R"(,"category":"optimization")", R"(,"category":null)", ""}) {
        SCOPED_TRACE(category);
        const std::size_t before = server.requests().size();
        EXPECT_EQ(ok("mods_search", R"({"modeId":"essai","query":"fast render","sort":"downloads","offset":24)" + category + "}"),
                  expected);
        // Comparing with a one-element list also checks that a search makes a single request: the
        // states come from local data.
        EXPECT_EQ(server.targets_since(before),
                  std::vector<std::string>{category.find("optimization") != std::string::npos ? with_category : without});
    }

    // Versions newest first, whatever their type; none for the mode is an empty list.
    publish("NewProj", {{"n-2", "2026-03-01T00:00:00Z", "", "n2.jar"}, {"n-1", "2026-01-01T00:00:00Z", "", "n1.jar"}});
    // The name shown is the version number ("n-2-number"), not the entry's own "name", which
    // publish() sets to "n" throughout.
    EXPECT_EQ(ok("mods_project", R"({"modeId":"essai","project":"NewProj"})"),
              R"({"project":"NewProj","versions":[{"id":"n-2","name":"n-2-number","versionType":"release","datePublished":"2026-03-01T00:00:00Z"},)"
              R"({"id":"n-1","name":"n-1-number","versionType":"release","datePublished":"2026-01-01T00:00:00Z"}]})");
    publish("EmptyProj", {});
    EXPECT_EQ(ok("mods_project", R"({"modeId":"essai","project":"EmptyProj"})"), R"({"project":"EmptyProj","versions":[]})");
}

// ---- while a game runs or a job holds the slot, through the dispatcher ----

// A core context whose Modrinth and Fabric metadata are the loopback fake.
app::LauncherFactory loopback_launcher(FakeServer& server) {
    // The lambda keeps a reference to the server, so the server must outlive the factory and every
    // launcher made from it. The tests below declare the server first for that reason.
    return [&server](const fs::path& root) {
        LauncherEndpoints endpoints;
        endpoints.modrinth_base = server.url("/v2");
        endpoints.fabric_meta_base = server.url("/meta");
        return launcher_new(root, std::make_shared<test::MemorySecrets>(), std::move(endpoints));
    };
}

// A mod to change. No versions are routed for it, and `enabled` keeps its default of true, which
// the lock test relies on.
mods::PlayerMod old_mod() {
    mods::PlayerMod mod;
    mod.project = "OldProj";
    mod.slug = "old";
    mod.version = "old-1";
    return mod;
}

// One state of the game slot and how changes must end under it.
struct SlotCase {
    const char* what;
    app::GameSlot slot;
    std::string answer;  // of every change
    // Also picks the set of checks: when true, the changes succeed and `answer` is not used.
    bool pending;
};

// These tests call the dispatcher inside the test process, because the game slot is part of the
// application's state in memory and a child process would not see it.
TEST(ModsChangesAndTheGameSlot, ARunningGameGetsTheMarkerAndAJobRefuses) {
    FakeServer server;  // Modrinth; nothing else may be asked
    // The same query as kQuery but for 1.21.1, the game version of the mode "alpha".
    const std::string fabric = "/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D";
    // The version lists no files, so it could not be downloaded. That is enough here, as the
    // change is recorded and no sync follows.
    server.on("GET", "/v2/project/NewProj" + fabric,
              Reply::ok(R"([{"id":"new-1","project_id":"NewProj","name":"n","version_number":"1","version_type":"release","files":[]}])"));
    app::LauncherFactory factory = loopback_launcher(server);
    const std::vector<SlotCase> cases = {
        {"this mode's game runs", app::GameSlot{app::GameSlot::Running{"alpha", nullptr, nullptr}}, "", true},
        {"a job holds the slot", app::GameSlot{app::GameSlot::Busy{"gamma", std::nullopt}},
         R"({"code":"busy","message":"gamma is installing"})", false},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture per case, so the changes saved in the first do not reach the second.
        test::AppFixture f(factory);
        ASSERT_TRUE(mods::save_player_mods(f.data, "alpha", {old_mod()}));
        // Kept as raw text, so that the refused case can show the file was not touched at all, not
        // even rewritten with equal content.
        const std::string before = test::read_file(player_mods_path(f.data, "alpha"));
        f.state->game.replace(c.slot);
        const std::size_t asked = server.requests().size();

        // All three changes are made before anything is checked. If accepted, they turn the list
        // from OldProj into NewProj alone; if refused, each must give the same answer.
        auto disabled = f.call("mods_set_enabled", R"({"modeId":"alpha","project":"OldProj","enabled":false})");
        auto installed = f.call("mods_install", R"({"modeId":"alpha","project":"NewProj"})");
        auto removed = f.call("mods_remove", R"({"modeId":"alpha","project":"OldProj"})");
        EXPECT_EQ(mods::mods_pending(f.data, "alpha"), c.pending);
        if (c.pending) {
            EXPECT_EQ(disabled.json, "null");
            EXPECT_EQ(installed.json, R"({"adds":["NewProj"],"blockers":[],"conflicts":[],"installable":true})");
            EXPECT_EQ(removed.json, R"(["OldProj"])");
            // The versions and the metadata of the new mod only: no sync ran.
            EXPECT_EQ(server.targets_since(asked),
                      (std::vector<std::string>{"/v2/project/NewProj" + fabric, "/v2/project/OldProj" + fabric,
                                                "/v2/projects?ids=%5B%22NewProj%22%5D"}));
            auto left = mods::load_player_mods(f.data, "alpha");
            ASSERT_TRUE(left);
            ASSERT_EQ(left->mods.size(), 1u);
            EXPECT_EQ(left->mods[0].project, "NewProj");
            // The folder was not even created, so the changes stopped at the list and the marker.
            EXPECT_FALSE(fs::exists(instance_mods_dir(f.data, "alpha")));
        } else {
            for (const auto& a : {disabled, installed, removed}) EXPECT_EQ(a.json, c.answer);
            // The refusal comes before the version lookup, so even the install asks nothing.
            EXPECT_EQ(server.requests().size(), asked);
            EXPECT_EQ(test::read_file(player_mods_path(f.data, "alpha")), before);
        }
    }
}

// Shows that a change takes the mode's instance lock before it touches the list or the marker, by
// holding that lock and looking at both before and after its release.
TEST(ModsChangesAndTheGameSlot, AChangeWaitsForTheModesInstanceLock) {
    FakeServer server;
    app::LauncherFactory factory = loopback_launcher(server);
    test::AppFixture f(factory);
    ASSERT_TRUE(mods::save_player_mods(f.data, "alpha", {old_mod()}));
    // The game runs, so the change ends with the marker once it has the lock.
    f.state->game.replace(app::GameSlot{app::GameSlot::Running{"alpha", nullptr, nullptr}});
    // The test takes the lock that the command will ask for, and keeps this handle to count who is
    // waiting on it.
    auto lock = f.state->launcher.instance_lock("alpha");
    auto held = lock->try_lock();
    ASSERT_TRUE(held);

    // The call blocks until the lock is free, so it needs a thread of its own. The async policy is
    // required: a deferred call would not start until get(), and no waiter would ever show up.
    auto answer = std::async(std::launch::async, [&] {
        return f.call("mods_set_enabled", R"({"modeId":"alpha","project":"OldProj","enabled":false})");
    });
    // Waits until the call has really reached the lock. Otherwise the two checks below could pass
    // simply because it had not started.
    ASSERT_TRUE(test::eventually([&] { return lock->waiters() == 1; }));
    EXPECT_TRUE(mods::load_player_mods(f.data, "alpha")->mods[0].enabled);
    EXPECT_FALSE(mods::mods_pending(f.data, "alpha"));
    held->unlock();
    EXPECT_EQ(answer.get().json, "null");
    // The same two facts as before the release, now reversed, so it was the lock that held the
    // change back.
    EXPECT_FALSE(mods::load_player_mods(f.data, "alpha")->mods[0].enabled);
    EXPECT_TRUE(mods::mods_pending(f.data, "alpha"));
}

// A forced import that waited for the mode looks at the game slot again:
// a job that took it meanwhile refuses the import, nothing copied.
TEST(ModsChangesAndTheGameSlot, AForcedImportLooksAtTheSlotAgainOnceItHasTheMode) {
    FakeServer server;
    test::AppFixture f(loopback_launcher(server));
    // The file to import lies outside the instance, so finding x.jar in the mods folder would mean
    // it had been copied.
    test::write_file(f.dir / "elsewhere/x.jar", "x");
    auto lock = f.state->launcher.instance_lock("alpha");
    auto held = lock->try_lock();
    ASSERT_TRUE(held);
    auto answer = std::async(std::launch::async, [&] {
        return f.call("mods_force_import",
                      fmt::format(R"({{"modeId":"alpha","paths":["{}"]}})", (f.dir / "elsewhere/x.jar").string()));
    });
    // The slot is still free up to here, so anything the import checked before waiting let it
    // through.
    ASSERT_TRUE(test::eventually([&] { return lock->waiters() == 1; }));
    // The slot must be taken before the lock is released; the other way round, the import could
    // finish before the job appears.
    f.state->game.replace(app::GameSlot{app::GameSlot::Busy{"gamma", std::nullopt}});
    held->unlock();
    EXPECT_EQ(answer.get().json, R"({"code":"busy","message":"gamma is installing"})");
    EXPECT_FALSE(fs::exists(instance_mods_dir(f.data, "alpha") / "x.jar"));
}

}  // namespace
}  // namespace corv
