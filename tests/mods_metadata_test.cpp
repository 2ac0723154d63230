// The display metadata of the player's mods: the fill-in as a table of
// entries, the one request against a loopback Modrinth fake (its exact
// target, its failures dropped), and the fill-in saved over "mods.json" as
// the file is by then.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/mods/api/metadata.hpp"
#include "core/net/download.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::mods {
namespace {

using test::FakeServer;
using test::Reply;

// The slug starts equal to the project and the name and icon start unset, so a changed value shows
// that the fill-in wrote it: entry("A") has slug "A" and version "A-v1".
PlayerMod entry(std::string project, bool checked = false) {
    PlayerMod m;
    m.project = std::move(project);
    m.slug = m.project;
    m.version = m.project + "-v1";
    m.metadataChecked = checked;
    return m;
}

// Each text is derived from the id, so "A" gives "A-slug", "A title" and "A text". The id is taken
// by value and copied four times; only the icon is moved.
modrinth::ProjectMeta meta(std::string id, std::optional<std::string> icon = std::nullopt) {
    return {id, id + "-slug", id + " title", id + " text", std::move(icon)};
}

// What the fill-in may change of an entry.
struct Shown {
    std::string slug;
    std::string name;
    std::optional<std::string> icon;
    bool checked;
    // The member-wise comparison lets one EXPECT_EQ check the four fields together.
    friend bool operator==(const Shown&, const Shown&) = default;
};
Shown shown(const PlayerMod& m) { return {m.slug, m.name, m.iconUrl, m.metadataChecked}; }

TEST(MetadataFillIn, Table) {
    // Asked for A, B, C and D; Modrinth knows A and C (C without an icon).
    const MetadataAnswer answer{{"A", "B", "C", "D"}, {{"A", meta("A", "https://cdn/a.png")}, {"C", meta("C")}}};
    PlayerMod stored_icon = entry("C");
    stored_icon.iconUrl = "https://old/c.png";
    // D is among the projects asked for but not among those found, so losing "Kept" would mean
    // that the fill-in touched an entry already checked.
    PlayerMod already = entry("D", true);
    already.name = "Kept";
    struct Case {
        const char* what;
        PlayerMod mod;
        Shown expected;
    };
    const std::vector<Case> cases = {
        {"asked and found", entry("A"), {"A-slug", "A title", "https://cdn/a.png", true}},
        {"asked, lacking from the answer: checked, texts kept", entry("B"), {"B", "", std::nullopt, true}},
        {"found without an icon: the stored one goes", stored_icon, {"C-slug", "C title", std::nullopt, true}},
        {"already checked: left as it is", already, {"D", "Kept", std::nullopt, true}},
        {"not asked (listed after the request): left for the next look-up", entry("E"), {"E", "", std::nullopt, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fill-in changes the list in place, so each case works on its own copy and the case
        // keeps the original for comparison.
        std::vector<PlayerMod> mods{c.mod};
        fill_in_metadata(mods, answer);
        EXPECT_EQ(shown(mods[0]), c.expected);
        // The version is not part of Shown and has to come through the fill-in unchanged in every
        // case.
        EXPECT_EQ(mods[0].version, c.mod.version);
    }
    // The checked D is skipped, and the rest keep the order of the list.
    EXPECT_EQ(unchecked_projects({entry("A"), already, entry("B")}), (std::vector<std::string>{"A", "B"}));
}

struct LookUpTest : ::testing::Test {
    Runtime rt;
    FakeServer server;
    std::shared_ptr<AsyncSemaphore> limiter = std::make_shared<AsyncSemaphore>(modrinth::kModrinthPermits);
    // The query is the percent-encoded JSON array ["A","B"]: %5B and %5D are the brackets, %22 the
    // quotes and %2C the comma.
    const std::string target = "/v2/projects?ids=%5B%22A%22%2C%22B%22%5D";

    // Each call builds its own client on the fixture's server and waits for the look-up to end, so
    // the server's record of requests is complete on return.
    std::optional<MetadataAnswer> look_up(std::vector<std::string> projects) {
        modrinth::ModrinthClient client{server.url("/v2"), *http_client(), limiter};
        return rt.block_on(look_up_metadata(std::move(client), std::move(projects)));
    }
};

TEST_F(LookUpTest, OneRequestTheFirstRecordOfAnIdCounts) {
    server.on("GET", target,
              Reply::ok(R"([{"id":"A","slug":"a","title":"First","description":""},)"
                        R"({"id":"A","slug":"a2","title":"Second","description":""}])"));
    auto answer = look_up({"A", "B"});
    ASSERT_TRUE(answer);
    // B stays among those asked although no record came back for it; that is how the fill-in can
    // later mark it as checked.
    EXPECT_EQ(answer->asked, (std::set<std::string>{"A", "B"}));
    ASSERT_EQ(answer->found.size(), 1u);
    EXPECT_EQ(answer->found.at("A").title, "First");
    EXPECT_EQ(server.targets_since(0), std::vector<std::string>{target});
}

TEST_F(LookUpTest, NothingToAskOrAFailedRequestGivesNone) {
    // With an empty list the answer is none before anything is sent, which the request count of
    // zero confirms.
    EXPECT_FALSE(look_up({}));
    EXPECT_EQ(server.requests().size(), 0u);
    struct Case {
        const char* what;
        std::optional<Reply> reply;  // none: no route, so 404
    };
    const std::vector<Case> cases = {
        {"server error", Reply::status_code(500)},
        {"not found", std::nullopt},
        {"a body that is not the records", Reply::ok(R"({"id":"A"})")},
        {"a cut body", [] {
             // The whole body would be a valid answer, so only the cut can make this case fail.
             Reply r = Reply::ok(R"([{"id":"A","slug":"a","title":"t","description":""}])");
             r.cut_after = 10;
             return r;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A server of its own keeps a route or a request of one case from counting in the next.
        FakeServer fresh;
        if (c.reply) fresh.on("GET", target, *c.reply);
        modrinth::ModrinthClient client{fresh.url("/v2"), *http_client(), limiter};
        EXPECT_FALSE(rt.block_on(look_up_metadata(std::move(client), {"A", "B"})));
        // At least one request shows that none came from the failure and not from a look-up that
        // was skipped; the exact number is left open.
        EXPECT_GE(fresh.requests().size(), 1u);
    }
}

TEST(MetadataSave, FillsInTheFileAsItIsNowAndKeepsWhatChangedMeanwhile) {
    Runtime rt;
    test::TempDir tmp("corv-mods-metadata");
    const auto data = tmp.path();
    // Looked up when the file held A and B unchecked; since then A moved to
    // another version and C was added, unchecked.
    const MetadataAnswer answer{{"A", "B"}, {{"A", meta("A")}, {"B", meta("B")}}};
    PlayerMod a = entry("A");
    a.version = "A-v2";
    // The file's order A, C, B differs from the answer's, so records must be matched by project
    // and not by position.
    ASSERT_TRUE(save_player_mods(data, "mode", {a, entry("C"), entry("B")}));

    ASSERT_TRUE(rt.block_on(save_metadata(data, "mode", answer)));
    auto saved = load_player_mods(data, "mode");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->mods.size(), 3u);
    EXPECT_EQ(shown(saved->mods[0]), (Shown{"A-slug", "A title", std::nullopt, true}));
    EXPECT_EQ(saved->mods[0].version, "A-v2");
    // C was not asked for, so it stays unchecked and a later look-up can still pick it up.
    EXPECT_EQ(shown(saved->mods[1]), (Shown{"C", "", std::nullopt, false}));
    EXPECT_EQ(shown(saved->mods[2]), (Shown{"B-slug", "B title", std::nullopt, true}));

    // A file that no longer reads is the caller's error and stays as it is.
    test::write_file(player_mods_path(data, "mode"), "{not json");
    auto failed = rt.block_on(save_metadata(data, "mode", answer));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::InvalidData);
    EXPECT_EQ(test::read_file(player_mods_path(data, "mode")), "{not json");
}

}  // namespace
}  // namespace corv::mods
