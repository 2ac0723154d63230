// Install plans and removal closures: the plan over a given resolution (a
// table of dependency graphs), the walk that fills the resolution against a
// loopback Modrinth fake (its exact requests, its failures), and the closure
// written back to "mods.json".
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/mods/plan.hpp"
#include "core/runtime/runtime.hpp"
#include "core/url/percent.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::mods {
namespace {

using modrinth::ProjectVersion;
using modrinth::VersionDependency;
using test::FakeServer;
using test::Reply;

// The fields are project id, version id and type. This one names the project directly, so no
// look-up is needed to walk it.
VersionDependency req(std::string project) { return {std::move(project), std::nullopt, "required"}; }
// Only the version is known here, so the project has to be found before the dependency can be
// planned.
VersionDependency req_version(std::string version) { return {std::nullopt, std::move(version), "required"}; }
VersionDependency incompatible(std::string project) { return {std::move(project), std::nullopt, "incompatible"}; }
VersionDependency optional_dep(std::string project) { return {std::move(project), std::nullopt, "optional"}; }

// The id is built before the project is moved into the version; the other way round it could lose
// its prefix.
ProjectVersion version(std::string project, std::vector<VersionDependency> deps = {}) {
    ProjectVersion v;
    v.id = project + "-v1";
    v.project_id = std::move(project);
    v.dependencies = std::move(deps);
    return v;
}

// By default the entry is one the player chose. With is_explicit false it is a dependency, and
// required_by names the projects that brought it in.
PlayerMod listed(std::string project, bool is_explicit = true, std::vector<std::string> required_by = {}) {
    PlayerMod m;
    m.project = std::move(project);
    m.slug = m.project;
    m.version = m.project + "-v1";
    m.explicit_ = is_explicit;
    m.requiredBy = std::move(required_by);
    return m;
}

// Each project has one of four states: a chosen version, read without a version, unavailable, or
// in none of the members, which stands for a project that was never read.
struct Graph {
    std::map<std::string, std::vector<VersionDependency>> versions;  // project -> deps of its chosen version
    std::vector<std::string> no_versions;                             // read, but none for the mode
    std::vector<std::string> unavailable;
};

// A project without versions gets an empty list, while an unavailable one gets no list and goes
// into the set. The plan tells them apart as noCompatibleVersion and unavailable.
DependencyResolution resolution_of(const Graph& g) {
    DependencyResolution r;
    for (const auto& [project, deps] : g.versions) r.resolved[project] = {version(project, deps)};
    for (const auto& p : g.no_versions) r.resolved[p] = {};
    r.unavailable.insert(g.unavailable.begin(), g.unavailable.end());
    return r;
}

// chain(3) gives "c0", "c1" and "c2".
std::vector<std::string> chain(int length) {
    std::vector<std::string> ids;
    for (int i = 0; i < length; ++i) ids.push_back("c" + std::to_string(i));
    return ids;
}

// Each project requires the next and the last requires nothing: chain_graph(3) has c0 needing c1,
// c1 needing c2, and c2 with no dependencies.
Graph chain_graph(int length) {
    Graph g;
    auto ids = chain(length);
    for (int i = 0; i < length; ++i)
        g.versions[ids[i]] = i + 1 < length ? std::vector{req(ids[i + 1])} : std::vector<VersionDependency>{};
    return g;
}

TEST(InstallPlan, Table) {
    struct Case {
        const char* name;
        std::string requested;
        Graph graph;
        // Projects the pack brings. Requesting one is a blocker, and a dependency on one is
        // already met, so it gives neither an add nor a blocker.
        std::set<std::string> pack;
        // The player's present mods. They take part in conflicts from both sides: in the conflict
        // case A names X and P, and X names A, which gives three entries with X twice. Q is
        // neither listed nor in the pack, so it is not reported.
        std::vector<PlayerMod> installed;
        // The whole reply, so the order of adds and conflicts is checked as well. Adds come level
        // by level: A, then B and C, then their shared E once. "installable" is true in the cases
        // where something is added, even beside a missingDependency blocker.
        std::string json;
    };
    const std::vector<Case> cases = {
        {"pack project: one blocker, nothing else looked at", "A", {{{"A", {req("B")}}}}, {"A"}, {},
         R"({"adds":[],"blockers":[{"kind":"alreadyInPack","project":"A"}],"conflicts":[],"installable":false})"},
        {"already a player mod: empty plan", "A", {{{"A", {req("B")}}}}, {}, {listed("A")},
         R"({"adds":[],"blockers":[],"conflicts":[],"installable":false})"},
        {"no version for the mode", "A", {{}, {"A"}}, {}, {},
         R"({"adds":[],"blockers":[{"kind":"noCompatibleVersion","project":"A"}],"conflicts":[],"installable":false})"},
        {"versions unreadable", "A", {{}, {}, {"A"}}, {}, {},
         R"({"adds":[],"blockers":[{"kind":"unavailable","project":"A"}],"conflicts":[],"installable":false})"},
        {"dependency without a version: installable with a blocker", "A", {{{"A", {req("B")}}}, {"B"}}, {}, {},
         R"({"adds":["A"],"blockers":[{"kind":"missingDependency","project":"A","dep":"B"}],"conflicts":[],"installable":true})"},
        {"dependency named only by a version", "A", {{{"A", {req_version("V9")}}}}, {}, {},
         R"({"adds":["A"],"blockers":[{"kind":"missingDependency","project":"A","dep":"V9"}],"conflicts":[],"installable":true})"},
        {"cycle: each project once", "A", {{{"A", {req("B")}}, {"B", {req("A")}}}}, {}, {},
         R"({"adds":["A","B"],"blockers":[],"conflicts":[],"installable":true})"},
        {"pack member dependency: no add, no link", "A", {{{"A", {req("C")}}, {"C", {}}}}, {"C"}, {},
         R"({"adds":["A"],"blockers":[],"conflicts":[],"installable":true})"},
        {"optional dependency is neither walked nor reported", "A", {{{"A", {optional_dep("B")}}, {"B", {}}}}, {}, {},
         R"({"adds":["A"],"blockers":[],"conflicts":[],"installable":true})"},
        {"conflicts both ways, with a player mod and the pack", "A",
         {{{"A", {incompatible("X"), incompatible("P"), incompatible("Q")}}, {"X", {incompatible("A")}}}},
         {"P"},
         {listed("X")},
         R"({"adds":["A"],"blockers":[],"conflicts":[{"project":"A","with":"X"},{"project":"A","with":"P"},{"project":"A","with":"X"}],"installable":true})"},
        {"a player mod without resolved versions is not looked at", "A", {{{"A", {}}}}, {}, {listed("Y")},
         R"({"adds":["A"],"blockers":[],"conflicts":[],"installable":true})"},
        {"two projects needing E: E once", "A",
         {{{"A", {req("B"), req("C")}}, {"B", {req("E")}}, {"C", {req("E")}}, {"E", {}}}}, {}, {},
         R"({"adds":["A","B","C","E"],"blockers":[],"conflicts":[],"installable":true})"},
        // Nine levels are planned; the tenth project is required but never read.
        {"depth limit: the cut dependency is a blocker", "c0", chain_graph(11), {}, {},
         R"({"adds":["c0","c1","c2","c3","c4","c5","c6","c7","c8"],"blockers":[{"kind":"missingDependency","project":"c8","dep":"c9"}],"conflicts":[],"installable":true})"},
        {"a chain of exactly nine levels has no blocker", "c0", chain_graph(9), {}, {},
         R"({"adds":["c0","c1","c2","c3","c4","c5","c6","c7","c8"],"blockers":[],"conflicts":[],"installable":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The resolution is made from the graph alone, so the plan is tested without a server or a
        // file.
        InstallPlan plan = build_install_plan(c.requested, c.pack, c.installed, resolution_of(c.graph));
        EXPECT_EQ(corv::json::to_compact(install_plan_reply(plan)), c.json);
    }
}

TEST(InstallPlan, AddsLinksAndRequiredBy) {
    // A requires B (new) and C (listed) and is incompatible with D (listed).
    Graph g{{{"A", {req("B"), req("C"), incompatible("D")}}, {"B", {req("C")}}}};
    // C and D are listed but have no versions in the graph. C can still be linked, and the
    // conflict with D is found from A's side alone.
    InstallPlan plan = build_install_plan("A", {}, {listed("C"), listed("D")}, resolution_of(g));
    ASSERT_EQ(plan.adds.size(), 2u);
    EXPECT_EQ(plan.adds[0].project, "A");
    EXPECT_EQ(plan.adds[0].version, "A-v1");
    // Only the requested project is marked explicit; B below is not, which later allows the
    // removal closure to take it along.
    EXPECT_TRUE(plan.adds[0].explicit_);
    EXPECT_TRUE(plan.adds[0].requiredBy.empty());
    EXPECT_EQ(plan.adds[1].project, "B");
    EXPECT_FALSE(plan.adds[1].explicit_);
    EXPECT_EQ(plan.adds[1].requiredBy, std::vector<std::string>{"A"});
    // C is already listed, so it is not added again. Instead there is one link for each new mod
    // that needs it, first from A and then from B, and these would otherwise be missing from C's
    // requiredBy.
    ASSERT_EQ(plan.links.size(), 2u);
    EXPECT_EQ(plan.links[0].dependency, "C");
    EXPECT_EQ(plan.links[0].dependent, "A");
    EXPECT_EQ(plan.links[1].dependent, "B");
    EXPECT_EQ(plan.conflicts, (std::vector<ModConflict>{{"A", "D"}}));
}

TEST(RemovalClosure, Table) {
    struct Case {
        const char* name;
        std::string project;
        std::vector<PlayerMod> mods;
        std::vector<std::string> removed;
    };
    // An entry goes when it is not explicit, has a non-empty requiredBy and none of the projects
    // named there remains listed. In the "pass after pass" case C stands before B: C stays while B
    // is listed, B goes because of A, and only another pass takes C, giving A, B, C. The requested
    // project comes first even when it is not listed.
    const std::vector<Case> cases = {
        {"a dependency only it needed", "A", {listed("A"), listed("B", false, {"A"})}, {"A", "B"}},
        {"still needed by a listed mod", "A", {listed("A"), listed("C"), listed("B", false, {"A", "C"})}, {"A"}},
        {"needed only by a project no longer listed", "A", {listed("A"), listed("B", false, {"Z"})}, {"A", "B"}},
        {"empty requiredBy never goes", "A", {listed("A"), listed("B", false)}, {"A"}},
        {"explicit never goes", "A", {listed("A"), listed("B", true, {"A"})}, {"A"}},
        {"pass after pass", "A", {listed("C", false, {"B"}), listed("A"), listed("B", false, {"A"})}, {"A", "B", "C"}},
        {"not listed: still first", "Q", {listed("A"), listed("B", false, {"Q"})}, {"Q", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(removal_closure(c.project, c.mods), c.removed);
    }
}

TEST(RemovalClosure, WritesTheRestAndKeepsAnUnreadableFile) {
    test::TempDir dir;
    // K has no tie to A and must survive, while B was needed by A alone and goes with it.
    ASSERT_TRUE(save_player_mods(dir.path(), "m", {listed("A"), listed("K"), listed("B", false, {"A"})}));
    auto removed = remove_player_mod(dir.path(), "m", "A");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, (std::vector<std::string>{"A", "B"}));
    auto left = load_player_mods(dir.path(), "m");
    ASSERT_TRUE(left);
    ASSERT_EQ(left->mods.size(), 1u);
    EXPECT_EQ(left->mods[0].project, "K");

    // A list that does not read is never replaced.
    auto file = dir.path() / "instances" / "m" / "mods.json";
    // The broken text replaces the good list just written, so the same call that worked above now
    // has to fail on reading.
    test::write_file(file, "{not json");
    auto failed = remove_player_mod(dir.path(), "m", "K");
    ASSERT_FALSE(failed);
    EXPECT_EQ(test::read_file(file), "{not json");
}

// ---- the walk against the fake ----

std::string versions_target(const std::string& project) {
    // The encoded parts are the JSON arrays ["fabric"] and ["1.21.1"]. The fake answers by exact
    // target, so a request with another loader, game version or parameter order would find no
    // route.
    return "/v2/project/" + project + "/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D";
}

// An absent id is left out and not written as null. The comma after each id is always valid
// because dependency_type follows: req("B") gives {"project_id":"B","dependency_type":"required"}.
std::string dep_json(const VersionDependency& d) {
    std::string s = "{";
    if (d.project_id) s += R"("project_id":")" + *d.project_id + R"(",)";
    if (d.version_id) s += R"("version_id":")" + *d.version_id + R"(",)";
    return s + R"("dependency_type":")" + d.dependency_type + R"("})";
}

std::string version_json(const std::string& project, const std::string& id, const std::vector<VersionDependency>& deps) {
    std::string s = R"({"id":")" + id + R"(","project_id":")" + project + R"(","name":"n","version_number":"1",)" +
                    R"("version_type":"release","files":[],"dependencies":[)";
    // The comma goes before each dependency but the first, so an empty list gives a plain "[]".
    for (std::size_t i = 0; i < deps.size(); ++i) s += (i ? "," : "") + dep_json(deps[i]);
    return s + "]}";
}

struct WalkTest : ::testing::Test {
    Runtime rt;
    FakeServer server;
    // Shared by the clients of a test, each of which is built anew for its walk.
    std::shared_ptr<AsyncSemaphore> limiter = std::make_shared<AsyncSemaphore>(modrinth::kModrinthPermits);

    modrinth::ModrinthClient client() { return {server.url("/v2"), *http_client(), limiter}; }
    // The project gets a single version in an array, with the id "A-v1" for "A". Projects that are
    // not served have no route and read as 404.
    void serve(const std::string& project, std::vector<VersionDependency> deps = {}) {
        server.on("GET", versions_target(project), Reply::ok("[" + version_json(project, project + "-v1", deps) + "]"));
    }
    // The walk fills r through the reference and has ended when this returns, so r can go straight
    // into a plan. With tolerant false a failed request ends the walk with its error; with true
    // the failure is recorded and the walk goes on.
    Status walk(std::vector<std::string> roots, const std::set<std::string>& pack, DependencyResolution& r,
                bool tolerant) {
        return rt.block_on(resolve_dependencies(client(), "1.21.1", std::move(roots), pack, r, tolerant));
    }
};

TEST_F(WalkTest, LevelOrderEachProjectOnceAndNoRequestForThePack) {
    // Of these four only B and C lead to requests: P is in the pack, and an incompatible project
    // is not walked. Neither P nor X is served, so asking for one would show up in the list of
    // targets.
    serve("A", {req("B"), req("C"), req("P"), incompatible("X")});
    // The way back to A must not cause a second request, and D is needed by both B and C but read
    // once.
    serve("B", {req("A"), req("D")});
    serve("C", {req("D")});
    serve("D");
    DependencyResolution r;
    ASSERT_TRUE(walk({"A"}, {"P"}, r, false));
    // The exact list proves the order by level: both of A's dependencies are read before D, which
    // B already asks for.
    EXPECT_EQ(server.targets_since(0),
              (std::vector<std::string>{versions_target("A"), versions_target("B"), versions_target("C"),
                                        versions_target("D")}));
    // A, B, C and D; the pack's P and the incompatible X get no entry.
    EXPECT_EQ(r.resolved.size(), 4u);
}

TEST_F(WalkTest, StopsAfterNineLevelsAndThePlanReportsTheCut) {
    // Twelve projects are served, three more than the limit, so the walk stops because of its
    // depth and not for lack of an answer.
    auto ids = chain(12);
    for (std::size_t i = 0; i < ids.size(); ++i)
        serve(ids[i], i + 1 < ids.size() ? std::vector{req(ids[i + 1])} : std::vector<VersionDependency>{});
    DependencyResolution r;
    ASSERT_TRUE(walk({"c0"}, {}, r, false));
    // One request for each of c0 to c8. c9 is known as a dependency of c8 but is never read.
    EXPECT_EQ(server.requests().size(), 9u);
    EXPECT_FALSE(r.resolved.count("c9"));
    // The plan has to stop where the walk did: c8 is still added, and the unread c9 becomes its
    // missing dependency.
    InstallPlan plan = build_install_plan("c0", {}, {}, r);
    EXPECT_EQ(plan.adds.size(), 9u);
    EXPECT_EQ(plan.blockers, (std::vector<Blocker>{{BlockerKind::MissingDependency, "c8", "c9"}}));
}

TEST_F(WalkTest, VersionOnlyDependencyIsLookedUpAndWalked) {
    serve("A", {req_version("VB")});
    serve("B");
    // The version's record names its project, B, and the walk then reads B's own list of versions
    // like that of any other dependency.
    server.on("GET", "/v2/version/VB", Reply::ok(version_json("B", "VB", {})));
    DependencyResolution r;
    ASSERT_TRUE(walk({"A"}, {}, r, false));
    InstallPlan plan = build_install_plan("A", {}, {}, r);
    // The plan adds B although A names only "VB", so the resolution must also carry which project
    // the version belongs to.
    EXPECT_EQ(corv::json::to_compact(install_plan_reply(plan)), R"({"adds":["A","B"],"blockers":[],"conflicts":[],"installable":true})");
}

TEST_F(WalkTest, FailuresStrictAndTolerant) {
    // An unknown project (404) reads as no versions in either walk.
    DependencyResolution r;
    // "gone" has no route and the walk still succeeds, even in strict mode. The empty list it
    // leaves is what the plan reports as noCompatibleVersion.
    ASSERT_TRUE(walk({"gone"}, {}, r, false));
    EXPECT_TRUE(r.resolved.at("gone").empty());
    EXPECT_EQ(corv::json::to_compact(install_plan_reply(build_install_plan("gone", {}, {}, r))),
              R"({"adds":[],"blockers":[{"kind":"noCompatibleVersion","project":"gone"}],"conflicts":[],"installable":false})");

    // A failing status ends a strict walk; a tolerant one marks the project
    // unavailable and leaves a version-only dependency without a project.
    server.on("GET", versions_target("bad"), Reply::status_code(500));
    // M itself can be read; only the look-up of the version it depends on fails.
    serve("M", {req_version("Vbad")});
    server.on("GET", "/v2/version/Vbad", Reply::status_code(500));
    DependencyResolution strict;
    // The error keeps its kind, so the caller can tell a failing status from other errors.
    auto failed = walk({"bad"}, {}, strict, false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(CoreError::Kind::HttpStatus));
    DependencyResolution tolerant;
    // Both roots share one walk, so the failure of "bad" must not keep M from being read.
    ASSERT_TRUE(walk({"bad", "M"}, {}, tolerant, true));
    EXPECT_TRUE(tolerant.unavailable.count("bad"));
    EXPECT_EQ(corv::json::to_compact(install_plan_reply(build_install_plan("bad", {}, {}, tolerant))),
              R"({"adds":[],"blockers":[{"kind":"unavailable","project":"bad"}],"conflicts":[],"installable":false})");
    // No project is known for the dependency, so the blocker names the version id "Vbad" instead.
    // M stays installable.
    EXPECT_EQ(corv::json::to_compact(install_plan_reply(build_install_plan("M", {}, {}, tolerant))),
              R"({"adds":["M"],"blockers":[{"kind":"missingDependency","project":"M","dep":"Vbad"}],"conflicts":[],"installable":true})");
}

}  // namespace
}  // namespace corv::mods
