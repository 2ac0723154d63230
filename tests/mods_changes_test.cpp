// The player's changes to their mods against real files and a loopback
// Modrinth fake: what an install writes to "mods.json" (dependencies linked,
// a dependency made the player's own, metadata when Modrinth gives it), the
// changes refused with the file left as it was, and the newer versions
// reported for the list.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/mods/api/browse.hpp"
#include "core/mods/api/changes.hpp"
#include "core/net/download.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::mods {
namespace {

using test::FakeServer;
using test::Reply;

// The query holds JSON arrays in percent-encoding: %5B%22fabric%22%5D is ["fabric"]. The spelling
// has to match the client's request exactly, because the updates test compares whole targets with
// this string.
std::string versions_target(const std::string& project) {
    return "/v2/project/" + project + "/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D";
}

// One version per id, newest first, each requiring the projects `needs` names.
std::string versions_json(const std::string& project, const std::vector<std::string>& ids,
                          const std::vector<std::string>& needs = {}) {
    // The same dependency list is repeated in every version built. A comma goes before each entry
    // except the first, so no needs leaves an empty array.
    std::string deps;
    for (const std::string& r : needs)
        deps += std::string(deps.empty() ? "" : ",") + R"({"project_id":")" + r + R"(","dependency_type":"required"})";
    std::string list;
    for (const std::string& id : ids)
        list += std::string(list.empty() ? "" : ",") + R"({"id":")" + id + R"(","project_id":")" + project +
                R"(","name":"n","version_number":"1","version_type":"beta","files":[],"dependencies":[)" + deps + "]}";
    // With no ids this is "[]", the answer for a project that exists but has no version for the
    // mode.
    return "[" + list + "]";
}

// A listed mod at version "<project>-v1": the player's own unless other mods require it.
PlayerMod listed(const std::string& project, std::vector<std::string> required_by = {}) {
    PlayerMod m;
    m.project = m.slug = project;
    m.version = project + "-v1";
    // This must be read before the next line moves required_by away; afterwards its contents are
    // unspecified and the flag could come out wrong.
    m.explicit_ = required_by.empty();
    m.requiredBy = std::move(required_by);
    return m;
}

// Each test gets a new fixture, so the server's request log, the mods file and the semaphore are
// not shared between tests.
struct ModChanges : ::testing::Test {
    Runtime rt;
    FakeServer server;
    test::TempDir tmp{"corv-mods-changes"};
    std::shared_ptr<AsyncSemaphore> limiter = std::make_shared<AsyncSemaphore>(modrinth::kModrinthPermits);

    // Built afresh on each call, yet every target points at the same server, folder and limiter,
    // so successive changes in a test work on one state. The game version matches the one in
    // versions_target.
    ModsTarget target() { return {{server.url("/v2"), *http_client(), limiter}, tmp.path(), "mode", "1.21.1"}; }
    void serve(const std::string& project, const std::vector<std::string>& ids, const std::vector<std::string>& needs = {}) {
        server.on("GET", versions_target(project), Reply::ok(versions_json(project, ids, needs)));
    }
    // ASSERT cannot be used in a function that returns a value, so a failed load records a failure
    // and yields an empty list. Callers therefore assert the size before indexing.
    std::vector<PlayerMod> mods() {
        auto read = load_player_mods(tmp.path(), "mode");
        EXPECT_TRUE(read);
        return read ? read->mods : std::vector<PlayerMod>{};
    }
    // The raw text, not the parsed list, so a comparison also notices a rewrite that keeps the
    // same mods but changes the bytes.
    std::string file() { return test::read_file(player_mods_path(tmp.path(), "mode")); }
};

TEST_F(ModChanges, InstallLinksTheListedDependencyAndTakesTheMetadataGiven) {
    // Lib starts as the player's own with nothing requiring it. New needs both Lib and Helper, and
    // because Lib is listed already the plan adds just New and Helper.
    ASSERT_TRUE(save_player_mods(tmp.path(), "mode", {listed("Lib")}));
    serve("New", {"new-1"}, {"Lib", "Helper"});
    serve("Helper", {"helper-1"});
    serve("Lib", {"lib-1"});
    // Modrinth knows New's record, not Helper's.
    server.on("GET", "/v2/projects?ids=%5B%22New%22%2C%22Helper%22%5D",
              Reply::ok(R"([{"id":"New","slug":"new","title":"New Mod","description":"d","icon_url":"https://i/new.png"}])"));

    auto plan = rt.block_on(install_mod(target(), "New"));
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(corv::json::to_compact(install_plan_reply(*plan)), R"({"adds":["New","Helper"],"blockers":[],"conflicts":[],"installable":true})");
    auto after = mods();
    // The listed mod keeps its place and the additions follow in plan order: Lib, New, Helper.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].requiredBy, std::vector<std::string>{"New"});
    EXPECT_EQ(after[1].project, "New");
    EXPECT_EQ(after[1].slug, "new");
    EXPECT_EQ(after[1].iconUrl, "https://i/new.png");
    // The flag is set for New, whose record came back, and stays false for Helper, which the
    // metadata answer left out. Helper's slug then falls back to its project id, and the install
    // still succeeds.
    EXPECT_TRUE(after[1].metadataChecked);
    EXPECT_TRUE(after[1].explicit_);
    EXPECT_EQ(after[2].project, "Helper");
    EXPECT_EQ(after[2].slug, "Helper");
    EXPECT_FALSE(after[2].metadataChecked);
    EXPECT_FALSE(after[2].explicit_);
    EXPECT_EQ(after[2].requiredBy, std::vector<std::string>{"New"});
    EXPECT_EQ(after[2].version, "helper-1");
}

TEST_F(ModChanges, InstallingAListedDependencyMakesItThePlayersOwn) {
    // Lib is here because Foo requires it, so listed() leaves explicit_ false; that flag is what
    // the install should change.
    ASSERT_TRUE(save_player_mods(tmp.path(), "mode", {listed("Foo"), listed("Lib", {"Foo"})}));
    serve("Foo", {"foo-1"}, {"Lib"});
    serve("Lib", {"lib-1"});
    // Marks the current end of the request log, so the loop at the end looks just at what this
    // install sent.
    const std::size_t before = server.requests().size();
    auto plan = rt.block_on(install_mod(target(), "Lib"));
    ASSERT_TRUE(plan) << plan.error().message();
    // The plan names Lib under "adds" although it is already in the list, and the list still has
    // two entries afterwards.
    EXPECT_EQ(corv::json::to_compact(install_plan_reply(*plan)), R"({"adds":["Lib"],"blockers":[],"conflicts":[],"installable":true})");
    auto after = mods();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after[1].explicit_);
    EXPECT_EQ(after[1].requiredBy, std::vector<std::string>{"Foo"});
    EXPECT_EQ(after[1].version, "Lib-v1");  // the version stays the one chosen
    // The walks only: no metadata request for a mod already listed.
    for (const std::string& t : server.targets_since(before)) EXPECT_EQ(t.find("/v2/projects?"), std::string::npos) << t;
}

TEST_F(ModChanges, RefusedChangesLeaveTheFileAsItWas) {
    ASSERT_TRUE(save_player_mods(tmp.path(), "mode", {listed("Foo"), listed("Lib", {"Foo"})}));
    serve("Foo", {"foo-1"}, {"Lib"});
    serve("Lib", {"lib-1"});
    serve("Empty", {});
    server.on("GET", versions_target("Broken"), Reply::status_code(500));
    // Taken after the setup save, this one snapshot serves every case, which works because no
    // refused change may alter the file.
    const std::string before = file();
    struct Case {
        const char* what;
        // Holding a callable rather than a task delays each change until its turn in the loop, and
        // gives install, update, choose and enable one common type.
        std::function<Task<Status>()> change;
        std::string message;
    };
    // Drops the plan so an install fits the Status type of the table. The task is taken by value,
    // so the coroutine's own frame keeps it alive after the caller's temporary is gone.
    auto status_of = [](Task<Result<InstallPlan>> t) -> Task<Status> {
        auto r = co_await std::move(t);
        if (!r) co_return std::move(r).error();
        co_return Status{};
    };
    // Foo is refused because it is already the player's own, unlike Lib in the test above. foo-9
    // is refused because the server lists just foo-1 for Foo.
    const std::vector<Case> cases = {
        {"installing what the player has", [&] { return status_of(install_mod(target(), "Foo")); },
         "mods error: nothing to install for Foo"},
        {"installing a project without a version for the mode", [&] { return status_of(install_mod(target(), "Empty")); },
         "mods error: nothing to install for Empty"},
        {"a strict walk that fails", [&] { return status_of(install_mod(target(), "Broken")); }, ""},
        {"updating to nothing", [&] { return update_mod(target(), "Empty"); }, "mods error: Empty has no version for 1.21.1"},
        {"a version of another game version", [&] { return choose_mod_version(target(), "Foo", "foo-9"); },
         "mods error: foo-9 is not a version of Foo for 1.21.1"},
        {"enabling a mod not listed", [&] { return enable_mod(target(), "Nope", false); }, "mods error: Nope is not installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Status s = rt.block_on(c.change());
        ASSERT_FALSE(s);
        // An empty message marks a case, the HTTP 500, where any error will do and its wording is
        // not pinned down.
        if (!c.message.empty()) {
            EXPECT_EQ(s.error().message(), c.message);
        }
        EXPECT_EQ(file(), before);
    }
}

TEST_F(ModChanges, UpdatesReportEachListedProjectOnceAndPassOverFailures) {
    // A second entry for A at another version, so the list names one project twice, at A-v1 and
    // a-0.
    PlayerMod again = listed("A");
    again.version = "a-0";
    ASSERT_TRUE(save_player_mods(tmp.path(), "mode", {listed("A"), listed("Broken"), listed("C"), again, listed("D")}));
    // Versions are served newest first, so A's newest is a-2 and both of its entries are behind. C
    // already has its first version, D has none and Broken answers 500, so the reply holds A alone
    // and the call still succeeds.
    serve("A", {"a-2", "A-v1"});
    server.on("GET", versions_target("Broken"), Reply::status_code(500));
    serve("C", {"C-v1", "c-0"});
    serve("D", {});
    auto updates = rt.block_on(available_updates(target()));
    ASSERT_TRUE(updates) << updates.error().message();
    EXPECT_EQ(corv::json::to_compact(corv::mods::ModUpdates{*updates}), R"({"A":"a-2"})");
    // Requests go out in list order, one per entry: A is asked for twice even though the reply has
    // a single key for it, and the failure of Broken does not stop the entries after it.
    EXPECT_EQ(server.targets_since(0),
              (std::vector<std::string>{versions_target("A"), versions_target("Broken"), versions_target("C"),
                                        versions_target("A"), versions_target("D")}));
}

}  // namespace
}  // namespace corv::mods
