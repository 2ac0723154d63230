// The player's mods turned into lock entries, against a loopback fake of
// Modrinth and a real instance folder: what is resolved, what is replayed
// from the previous lock, what ends the sync, and the order of it all.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/mods/player_resolution.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::mods {
namespace {

using test::eventually;
using test::FakeServer;
using test::Gate;
using test::Reply;

// run hands this version to the resolver and lock_of writes it into each previous lock.
// versions_target spells the same version by hand inside its encoded query, so the two have to
// change together.
constexpr const char* kMinecraft = "1.21.1";

// The query is the percent-encoded form of loaders=["fabric"]&game_versions=["1.21.1"]. Replies
// are registered and requests counted under this exact text, so a change in how the client encodes
// or orders the parameters shows up here as an unanswered look-up.
std::string versions_target(const std::string& project) {
    return "/v2/project/" + project + "/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D";
}

// The slug differs from the project on purpose: code that asked for or logged the slug in place of
// the project would miss both the registered targets and the expected log lines.
PlayerMod mod(std::string project, std::string version, bool enabled = true) {
    PlayerMod m;
    m.project = std::move(project);
    m.slug = m.project + "-slug";
    m.version = std::move(version);
    m.enabled = enabled;
    return m;
}

// With primary left false on all files of a version, the table expects the first one listed:
// lithium.jar.jar wins over lithium-sources.jar.
struct FileSpec {
    std::string filename;
    bool primary = false;
};

// A version list answer: each version with its files (the sha1 and the size
// are derived from the file name so entries can be checked).
std::string versions_json(const std::vector<std::pair<std::string, std::vector<FileSpec>>>& versions) {
    std::string doc = "[";
    for (const auto& [id, files] : versions) {
        // A length of 1 means only the opening bracket has been written, so the first version gets
        // no comma in front of it.
        if (doc.size() > 1) doc += ",";
        doc += R"({"id":")" + id + R"(","project_id":"x","name":"n","version_number":"1","version_type":"release","files":[)";
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (i) doc += ",";
            // File names go into the JSON unescaped, so a caller has to escape them itself: the
            // backslash case passes a\\b.jar as raw characters, which parses to a\b.jar. The size
            // is the length of that raw string, for example 14 for sodium-0.6.jar.
            doc += R"({"url":"https://cdn.modrinth.com/data/x/versions/)" + id + "/" + files[i].filename +
                   R"(","filename":")" + files[i].filename + R"(","hashes":{"sha1":"sha1-)" + files[i].filename +
                   R"(","sha512":"z"},"size":)" + std::to_string(files[i].filename.size()) +
                   R"(,"primary":)" + (files[i].primary ? "true" : "false") + "}";
        }
        doc += "]}";
    }
    return doc + "]";
}

// An entry as a previous sync left it. The fixed hash and the size 7 do not follow from the file
// name the way versions_json derives them, so a replayed entry cannot be mistaken for a freshly
// resolved one.
LockFile locked(std::string path, std::string project, std::optional<std::string> version,
                std::optional<std::string> url = std::nullopt, FileOrigin origin = FileOrigin::Player) {
    return LockFile{std::move(path), "old-sha1", 7, std::move(url), origin, std::move(project), std::move(version), false};
}

// The entry expected for a file served by versions_json. The filename is the served one and feeds
// hash, size and URL, while the path is given apart because it can differ: lithium.jar.jar of a
// disabled mod is expected at mods/lithium.jar.disabled.
LockFile resolved(std::string path, const std::string& project, const std::string& version, const std::string& filename) {
    return LockFile{std::move(path),
                    "sha1-" + filename,
                    filename.size(),
                    "https://cdn.modrinth.com/data/x/versions/" + version + "/" + filename,
                    FileOrigin::Player,
                    project,
                    version,
                    false};
}

// The expected form of a kept entry: everything of the old one survives except the path, which
// follows the mod's enabled state now, and the stale mark.
LockFile with_stale(LockFile f, std::string path, bool stale) {
    f.path = std::move(path);
    f.stale = stale;
    return f;
}

ModsLock lock_of(std::vector<LockFile> files) {
    ModsLock lock;
    lock.minecraft = kMinecraft;
    lock.loader = {"fabric", "0.16.9"};
    lock.files = std::move(files);
    return lock;
}

// The tests hold on to the limiter that client() hands to each client, so they can read how many
// permits are free and how many look-ups wait while a run is under way or after it ended.
struct ResolutionTest : ::testing::Test {
    Runtime rt;
    FakeServer server;
    test::TempDir instance;
    std::shared_ptr<AsyncSemaphore> limiter = std::make_shared<AsyncSemaphore>(modrinth::kModrinthPermits);

    modrinth::ModrinthClient client() {
        auto d = *http_client();
        // Only this copy of the HTTP dependencies is changed. Its sleep returns at once, so a wait
        // the client asks for costs the test no time.
        d.sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
        return {server.url("/v2"), d, limiter};
    }
    // Writes three bytes, which match neither the size nor the hash that locked records. The cases
    // that keep such a file therefore expect its presence on disk to be enough.
    void place(const std::string& rel) {
        std::filesystem::create_directories((instance.path() / rel).parent_path());
        std::ofstream(instance.path() / rel) << "jar";
    }
    // Blocks the calling thread until the resolution ends, so a test that has to act in the middle
    // of a run calls this from another thread.
    Result<PlayerEntries> run(std::vector<PlayerMod> mods, std::set<std::string> pack = {},
                              std::optional<ModsLock> previous = std::nullopt) {
        return rt.block_on(resolve_player_mods(client(), kMinecraft, std::move(mods), std::move(pack),
                                               std::move(previous), instance.path()));
    }
};

TEST_F(ResolutionTest, OutcomesAsTheyBecomeEntriesUnresolvedProjectsOrTheSyncsError) {
    // An empty error means the run is expected to succeed. The expected files and unresolved
    // projects are compared only then, while the logs and the request count are checked for
    // failing cases too.
    struct Case {
        const char* what;
        std::vector<PlayerMod> mods;
        std::set<std::string> pack;
        std::optional<ModsLock> previous;
        std::vector<std::string> on_disk;
        std::map<std::string, Reply> answers;  // project → answer of its version list
        std::vector<LockFile> files;
        std::vector<std::string> unresolved;
        std::string error;  // the sync's error message, when it fails
        std::vector<std::string> logs;  // Info and Warn lines of corv_core::mods, in order
        std::size_t requests;
    };
    // The pinned version V1 is listed second and has no primary file, so taking the newest version
    // or the primary file would give sodium-0.7.jar instead of sodium-0.6.jar. OLD is absent,
    // which makes it the version that is gone.
    const Reply p_sodium = Reply::ok(versions_json({{"NEW", {{"sodium-0.7.jar", true}}}, {"V1", {{"sodium-0.6.jar"}}}}));
    const Reply down = Reply::status_code(503);
    // Two kinds of fallback are told apart. A version missing from a good answer keeps the old
    // entry marked stale. An unusable answer replays the entry, stale only if its version differs
    // from the wanted one: locked V1 stays clean for a mod at V1 and turns stale for V2. Keeping
    // needs the file on disk or a URL. In the first-candidate case mods/gone.jar has neither, and
    // mods/s.jar behind it is not tried, so the 503 ends the sync.
    const std::vector<Case> cases = {
        {"no player mods", {}, {}, std::nullopt, {}, {}, {}, {}, "", {}, 0},
        {"a mod the pack ships",
         {mod("PACKED", "V1")}, {"PACKED"}, std::nullopt, {}, {}, {}, {}, "",
         {"corv_core::mods: player mod is now shipped by the pack project=PACKED"}, 0},
        {"enabled and disabled mods at their versions",
         {mod("sodium", "V1"), mod("lithium", "L2", false)}, {}, std::nullopt, {},
         {{"sodium", p_sodium},
          {"lithium", Reply::ok(versions_json({{"L2", {{"lithium.jar.jar"}, {"lithium-sources.jar"}}}}))}},
         {resolved("mods/sodium-0.6.jar", "sodium", "V1", "sodium-0.6.jar"),
          resolved("mods/lithium.jar.disabled", "lithium", "L2", "lithium.jar.jar")},
         {}, "", {}, 2},
        {"a version without files fails even with a previous file",
         {mod("empty", "E1")}, {}, lock_of({locked("mods/empty.jar", "empty", "E1")}), {"mods/empty.jar"},
         {{"empty", Reply::ok(versions_json({{"E1", {}}}))}}, {}, {}, "mods error: version E1 has no file", {}, 1},
        {"a file name with a slash fails even with a previous file",
         {mod("slash", "S1")}, {}, lock_of({locked("mods/slash.jar", "slash", "S1")}), {"mods/slash.jar"},
         {{"slash", Reply::ok(versions_json({{"S1", {{"a/b.jar", true}}}}))}}, {}, {},
         "mods error: unsafe mod filename: a/b.jar", {}, 1},
        {"a file name with a backslash",
         {mod("back", "B1")}, {}, std::nullopt, {},
         {{"back", Reply::ok(versions_json({{"B1", {{"a\\\\b.jar", true}}}}))}}, {}, {},
         "mods error: unsafe mod filename: a\\b.jar", {}, 1},
        {"a file name the safe-path rule refuses",
         {mod("colon", "C1")}, {}, std::nullopt, {},
         {{"colon", Reply::ok(versions_json({{"C1", {{"c:x.jar", true}}}}))}}, {}, {},
         "unsafe path in modpack: mods/c:x.jar", {}, 1},
        {"version gone, the previous file on disk, the mod now disabled",
         {mod("sodium", "OLD", false)}, {}, lock_of({locked("mods/x.jar", "sodium", "OLD")}), {"mods/x.jar"},
         {{"sodium", p_sodium}}, {with_stale(locked("mods/x.jar", "sodium", "OLD"), "mods/x.jar.disabled", true)}, {}, "",
         {"corv_core::mods: pinned version is gone, keeping the last file project=sodium"}, 1},
        {"version gone, the previous file missing but fetchable again",
         {mod("sodium", "OLD")}, {}, lock_of({locked("mods/x.jar.disabled", "sodium", "OLD", "https://cdn/x.jar")}), {},
         {{"sodium", p_sodium}},
         {with_stale(locked("mods/x.jar.disabled", "sodium", "OLD", "https://cdn/x.jar"), "mods/x.jar", true)}, {}, "",
         {"corv_core::mods: pinned version is gone, keeping the last file project=sodium"}, 1},
        {"version gone and nothing to keep: unresolved, the sync goes on",
         {mod("sodium", "OLD"), mod("lithium", "L2")}, {}, lock_of({locked("mods/x.jar", "sodium", "OLD")}), {},
         {{"sodium", p_sodium}, {"lithium", Reply::ok(versions_json({{"L2", {{"lithium.jar"}}}}))}},
         {resolved("mods/lithium.jar", "lithium", "L2", "lithium.jar")}, {"sodium"}, "",
         {"corv_core::mods: pinned version is gone and nothing is installed project=sodium"}, 2},
        {"Modrinth down, the previous file at the same version",
         {mod("sodium", "V1")}, {}, lock_of({locked("mods/s.jar", "sodium", "V1")}), {"mods/s.jar"},
         {{"sodium", down}}, {locked("mods/s.jar", "sodium", "V1")}, {}, "",
         {"corv_core::mods: Modrinth unreachable, replaying the lock project=sodium error=HTTP 503 for "}, 1},
        {"Modrinth down, the previous file at another version",
         {mod("sodium", "V2")}, {}, lock_of({locked("mods/s.jar", "sodium", "V1")}), {"mods/s.jar"},
         {{"sodium", down}}, {with_stale(locked("mods/s.jar", "sodium", "V1"), "mods/s.jar", true)}, {}, "",
         {"corv_core::mods: Modrinth unreachable, replaying the lock project=sodium"}, 1},
        {"an answer that is not a version list counts as unreachable",
         {mod("sodium", "V1")}, {}, lock_of({locked("mods/s.jar", "sodium", "V1")}), {"mods/s.jar"},
         {{"sodium", Reply::ok("<html>")}}, {locked("mods/s.jar", "sodium", "V1")}, {}, "",
         {"corv_core::mods: Modrinth unreachable, replaying the lock project=sodium"}, 1},
        {"only the first previous player entry of the project is a candidate",
         {mod("sodium", "V1")}, {},
         lock_of({locked("mods/pack.jar", "sodium", "V1", std::nullopt, FileOrigin::Pack),
                  locked("mods/gone.jar", "sodium", "V1"), locked("mods/s.jar", "sodium", "V1")}),
         {"mods/pack.jar", "mods/s.jar"}, {{"sodium", down}}, {}, {}, "HTTP 503 for ", {}, 1},
        {"Modrinth down and no previous lock", {mod("sodium", "V1")}, {}, std::nullopt, {}, {{"sodium", down}}, {}, {},
         "HTTP 503 for ", {}, 1},
        {"a project Modrinth does not know, nothing to keep", {mod("ghost", "G1")}, {}, lock_of({}), {},
         {{"ghost", Reply::status_code(404)}}, {}, {}, "HTTP 404 for ", {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one instance folder, so a file left by an earlier case could otherwise
        // be kept where the case expects nothing to be installed.
        std::filesystem::remove_all(instance.path() / "mods");
        for (const auto& rel : c.on_disk) place(rel);
        // Several cases register sodium with different replies on the same server, so the latest
        // registration has to win.
        for (const auto& [project, reply] : c.answers) server.on("GET", versions_target(project), reply);
        // The server's request list grows over the whole table, so each case counts only what it
        // added.
        const auto before = server.requests().size();
        test::LogCapture logs;
        auto r = run(c.mods, c.pack, c.previous);
        EXPECT_EQ(server.requests().size() - before, c.requests);
        auto mods_lines = logs.of_target("corv_core::mods");
        // Stops the test on a different count, since the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(mods_lines.size(), c.logs.size()) << ::testing::PrintToString(mods_lines);
        // Only the start of a line is compared, which lets an expected line end at "HTTP 503 for "
        // and leave open what follows.
        for (std::size_t i = 0; i < c.logs.size(); ++i) EXPECT_TRUE(mods_lines[i].starts_with(c.logs[i])) << mods_lines[i];
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message();
        // Comparing the JSON text checks the written fields of the entries and their order in one
        // step.
        EXPECT_EQ(json::to_compact(r->files), json::to_compact(c.files));
        EXPECT_EQ(r->unresolved, c.unresolved);
    }
}

TEST_F(ResolutionTest, SixLookUpsAheadAndOutcomesTakenInListOrder) {
    // Two more than the six look-ups allowed ahead, so m6 and m7 have to wait for earlier mods to
    // be taken.
    constexpr int kMods = 8;
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<PlayerMod> mods;
    for (int i = 0; i < kMods; ++i) {
        const std::string p = "m" + std::to_string(i);
        gates.push_back(std::make_shared<Gate>());
        Reply r = Reply::ok(versions_json({{"V", {{p + ".jar"}}}}));
        // The server holds this reply until the gate opens, which lets the test choose the order
        // in which answers arrive.
        r.hold = gates.back();
        server.on("GET", versions_target(p), r);
        mods.push_back(mod(p, "V"));
    }
    auto running = std::async(std::launch::async, [&] { return run(mods); });
    // Four requests hold the limiter's permits; the fifth and sixth look-ups
    // have started and wait for one.
    ASSERT_TRUE(server.wait_for_requests(4));
    // Six look-ups started, less the four holding permits, leaves two waiting.
    ASSERT_TRUE(eventually([&] { return limiter->waiters() == 2; }));
    // Answers for mods 1 to 5 arrive first: mod 0 is not taken yet, so six
    // look-ups still count and the seventh does not start.
    for (int i = 1; i <= 5; ++i) gates[i]->open();
    // The answers of m1 to m3 free permits for m4 and m5, which brings the requests to six.
    ASSERT_TRUE(server.wait_for_requests(6));
    // Of four permits only the one held by m0 is still out. Waiting for this state matters for the
    // next check: with three permits free, the limiter cannot be what keeps m6 from being asked
    // for.
    ASSERT_TRUE(eventually([&] { return limiter->available() == 3; }));
    EXPECT_EQ(server.count(versions_target("m6")), 0u);
    // The last mod's answer is ready before it is even asked for.
    gates[7]->open();
    gates[6]->open();
    // m0 is the answer that lets the run move on: once it is taken, the finished m1 to m5 can
    // follow and m6 and m7 can start.
    gates[0]->open();
    auto r = running.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> paths;
    for (const auto& f : r->files) paths.push_back(f.path);
    std::vector<std::string> expected;
    for (int i = 0; i < kMods; ++i) expected.push_back("mods/m" + std::to_string(i) + ".jar");
    // m0 was answered after m1 to m5, so a result built in order of arrival would not match.
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kMods));
}

// The broken mod comes first and its reply is not held, so its error is taken while the look-ups
// behind it cannot finish.
TEST_F(ResolutionTest, AnErrorAbandonsTheLookUpsStillOutAndFreesTheirPermits) {
    server.on("GET", versions_target("broken"), Reply::ok(versions_json({{"B", {}}})));
    // Stays closed until the checks are done. A run that waited for its outstanding look-ups
    // before returning the error would hang here.
    auto never = std::make_shared<Gate>();
    std::vector<PlayerMod> mods = {mod("broken", "B")};
    for (int i = 0; i < 8; ++i) {
        const std::string p = "slow" + std::to_string(i);
        Reply r = Reply::ok(versions_json({{"V", {{p + ".jar"}}}}));
        r.hold = never;
        server.on("GET", versions_target(p), r);
        mods.push_back(mod(p, "V"));
    }
    auto r = run(mods);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "mods error: version B has no file");
    // Look-ups dropped while holding a permit or queueing for one must give up their place, or
    // later users of the same limiter would find fewer permits.
    EXPECT_EQ(limiter->available(), modrinth::kModrinthPermits);
    EXPECT_EQ(limiter->waiters(), 0u);
    // Only look-ups within the six ahead were ever started.
    EXPECT_LE(server.requests().size(), 6u);
    never->open();
}

TEST(PackModFileNamesTest, PackEntriesUnderModsWithThePrefixRemoved) {
    const std::vector<LockFile> files = {
        locked("mods/a.jar", "A", std::nullopt, std::nullopt, FileOrigin::Pack),
        locked("mods/mods/b.jar", "B", std::nullopt, std::nullopt, FileOrigin::Pack),
        locked("config/c.txt", "C", std::nullopt, std::nullopt, FileOrigin::Pack),
        locked("mods/d.jar", "D", "V"),
        locked("mods/sub/e.jar", "E", std::nullopt, std::nullopt, FileOrigin::Pack),
        locked("mods/studio.jar", "S", std::nullopt, std::nullopt, FileOrigin::Studio),
    };
    EXPECT_EQ(pack_mod_file_names(files), (std::vector<std::string>{"a.jar", "b.jar", "sub/e.jar"}));
}

}  // namespace
}  // namespace corv::mods
