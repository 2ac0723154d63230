// The launcher's sign-in to the network's API and the player's network
// profile, through `get_corvath_account` against loopback fakes of the API,
// the session server and the game services, with a manual monotonic clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/accounts/accounts.hpp"
#include "core/error.hpp"
#include "core/server/account.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_app.hpp"

using corv::CoreError;
using corv::Uuid;
using corv::test::Answer;
using corv::test::NetworkApp;
using corv::test::Reply;
using namespace std::chrono_literals;

namespace {

// The dashed lower-case form. kUuidHex holds the same 32 digits without dashes, which is how the
// fake game profile gives its id and how the join request must send selectedProfile.
constexpr const char* kUuid = "5627dd98-e6be-3c21-b8a8-e92344183641";
constexpr const char* kUuidHex = "5627dd98e6be3c21b8a8e92344183641";
constexpr const char* kOtherUuid = "53909932-f794-33c0-9329-948045a4c1ce";
// Both tokens are distinctive texts, so a plain substring search finds them wherever they turn up;
// the last test relies on this.
constexpr const char* kGameToken = "GAMETOKEN-q8Zr2v";
constexpr const char* kNetToken = "NETTOKEN-w4Kp7x";

// This is what the fake API sends. kProfileOut is the form the command must answer with, and the
// two differ in one place: the boost has no "until" here and gets "until":null there.
constexpr const char* kProfile =
    R"({"uuid":"5627dd98-e6be-3c21-b8a8-e92344183641","name":"Steve","skarn":120,"credits":-3,)"
    R"("rank":{"id":2,"name":"VIP","colorHtml":"#ffaa00","expiresAt":null},"boost":{"active":false},)"
    R"("leveling":{"level":4,"experience":50,"requiredExperience":200},"clan":{"name":"Les Rapides","tag":"RAP"}})";
constexpr const char* kProfileOut =
    R"({"uuid":"5627dd98-e6be-3c21-b8a8-e92344183641","name":"Steve","skarn":120,"credits":-3,)"
    R"("rank":{"id":2,"name":"VIP","colorHtml":"#ffaa00","expiresAt":null},"boost":{"active":false,"until":null},)"
    R"("leveling":{"level":4,"experience":50,"requiredExperience":200},"clan":{"name":"Les Rapides","tag":"RAP"}})";

// The text goes into the JSON unescaped, so it must hold no quote or backslash.
std::string uuid_args(const char* uuid) { return std::string(R"({"uuid":")") + uuid + "\"}"; }

// Expected errors go through the app's own conversion, so a comparison checks which CoreError was
// raised without repeating its JSON spelling in each test.
std::string error_json(const CoreError& e) {
    return corv::app::command_error_json(corv::app::to_command_error(e));
}

std::string member(const std::string& profile) { return R"({"state":"member","profile":)" + profile + "}"; }

// A Microsoft account whose stored game token stays fresh, and every service
// answering as it should.
struct Rig {
    // Everything succeeds by default. A test then registers another reply for one method and path,
    // which takes the place of the one set here, so the step under test is the one that goes
    // wrong.
    Rig() {
        add_microsoft(kUuid, "Steve");
        serve_handshake();
        net.server.on("GET", NetworkApp::api("/launcher/me"), Reply::ok(std::string(R"({"player":)") + kProfile + "}"));
    }

    // Puts the account in two places: the accounts store gets the UUID and display name, the
    // secret store gets the game token under the same UUID. It is a void function because gtest's
    // ASSERT macros return without a value, which also rules them out in the constructor that
    // calls this.
    void add_microsoft(const char* uuid, const char* name, const char* game_token = kGameToken) {
        Uuid id = *Uuid::parse(uuid);
        net.app.state->accounts.with([&](corv::accounts::AccountStore& store) {
            ASSERT_TRUE(corv::accounts::accounts_put_microsoft(store, id, name).ok());
        });
        // The largest possible expiry keeps the game token fresh however far a test moves the
        // clock, so no renewal request gets into the request counts.
        ASSERT_TRUE(net.secrets->set(id, {"refresh", game_token, std::numeric_limits<std::uint64_t>::max()}).ok());
    }

    // Registers good replies for the four handshake steps: challenge, game profile, join, session.
    // Tests call it again to repair a step they broke, or to choose the lifetime in seconds. The
    // profile's name differs from the stored "Steve" so that a test can tell which of the two is
    // sent on.
    void serve_handshake(std::uint64_t expires_in = 3600) {
        net.server.on("POST", NetworkApp::api("/launcher/auth/challenge"), Reply::ok(R"({"serverId":"srv-1"})"));
        net.server.on("GET", std::string(corv::test::kGameProfilePath),
                      Reply::ok(std::string(R"({"id":")") + kUuidHex + R"(","name":"SteveOnGame","skins":[]})"));
        net.server.on("POST", std::string(corv::test::kJoinPath), Reply::status_code(204));
        net.server.on("POST", NetworkApp::api("/launcher/auth/session"),
                      Reply::ok(std::string(R"({"token":")") + kNetToken + R"(","expiresIn":)" + std::to_string(expires_in) + "}"));
    }

    Answer call(const char* uuid = kUuid) { return net.app.call("get_corvath_account", uuid_args(uuid)); }
    // A handshake's first request is the challenge, so this count stands for the number of
    // handshakes that reached the API.
    std::size_t challenges() const { return net.server.count(NetworkApp::api("/launcher/auth/challenge")); }
    std::size_t mes() const { return net.server.count(NetworkApp::api("/launcher/me")); }

    // Returns a copy of the account's session, taken under the map's mutex. The cell's own lock is
    // not taken, so use it when no call for that account is running. An account without a cell
    // gives a default session, so an expected zero failure count does not prove that a cell
    // exists.
    corv::server::NetworkSession cell(const char* uuid = kUuid) {
        auto& network = net.launcher().network;
        std::lock_guard guard(network.sessions_mutex);
        auto it = network.sessions.find(*Uuid::parse(uuid));
        if (it == network.sessions.end()) return {};
        return it->second->session;
    }
    // The expected answer while a back-off runs; secs is the whole number of seconds shown in the
    // message.
    std::string backoff_error(int secs) const {
        return error_json(CoreError::unreachable("compte Corvath : nouvel essai dans " + std::to_string(secs) + " s"));
    }

    // Each Rig owns its app, fake server, clock and secrets, so a test that builds one per loop
    // turn starts without a session, a back-off or logged requests.
    NetworkApp net;
};

// ---- the handshake ----

TEST(NetworkAccount, AHandshakeSignsInAndTheTokenReadsTheProfileUntilItLapses) {
    Rig rig;
    Answer a = rig.call();
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, member(kProfileOut));

    // One first call makes five requests in a fixed order: challenge, game profile, join, session,
    // then the profile read. The indexes below depend on that order.
    auto requests = rig.net.server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].target, NetworkApp::api("/launcher/auth/challenge"));
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_EQ(requests[1].target, corv::test::kGameProfilePath);
    EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + kGameToken);
    EXPECT_EQ(requests[2].target, corv::test::kJoinPath);
    EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
    // The serverId from the challenge has to come back unchanged here and in the session request,
    // as it ties the three steps together.
    EXPECT_EQ(requests[2].body,
              std::string(R"({"accessToken":")") + kGameToken + R"(","selectedProfile":")" + kUuidHex + R"(","serverId":"srv-1"})");
    // The name the game services gave, not the one stored in the accounts file.
    EXPECT_EQ(requests[3].body, R"({"serverId":"srv-1","username":"SteveOnGame"})");
    EXPECT_EQ(requests[3].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[4].header("Authorization"), std::string("Bearer ") + kNetToken);

    // expiresIn 3600 keeps the token for 3540 s.
    rig.net.clock->advance(3539s);
    // One second before the limit the stored token still serves, so the challenge count stays at
    // 1.
    EXPECT_EQ(rig.call().json, member(kProfileOut));
    EXPECT_EQ(rig.challenges(), 1u);
    // This reaches 3540 s exactly. The token no longer counts as valid at the limit itself, so a
    // second handshake runs. The profile is read anew on each of the three calls, hence three
    // reads.
    rig.net.clock->advance(1s);
    EXPECT_EQ(rig.call().json, member(kProfileOut));
    EXPECT_EQ(rig.challenges(), 2u);
    EXPECT_EQ(rig.mes(), 3u);
}

TEST(NetworkAccount, AShortLivedTokenServesOnlyTheCallThatGotIt) {
    // A token is kept for its lifetime less 60 s. 60 leaves nothing, and 0 and 30 lie below the
    // margin, where the result must not wrap round to a huge lifetime. The clock stands still
    // between the two calls, yet the second signs in again.
    for (std::uint64_t expires_in : {0u, 30u, 60u}) {
        Rig rig;
        rig.serve_handshake(expires_in);
        EXPECT_EQ(rig.call().json, member(kProfileOut)) << expires_in;
        EXPECT_EQ(rig.call().json, member(kProfileOut)) << expires_in;
        EXPECT_EQ(rig.challenges(), 2u) << expires_in;
    }
}

TEST(NetworkAccount, OfflineAndUnknownAccountsAreAnsweredWithoutARequest) {
    Rig rig;
    // With the challenge failing, a call that did go to the network would answer an HTTP error, so
    // the answers below cannot come from a handshake.
    rig.net.server.on("POST", NetworkApp::api("/launcher/auth/challenge"), Reply::status_code(503));
    EXPECT_EQ(rig.call().json, error_json(CoreError::http_status(rig.net.server.url(NetworkApp::api("/launcher/auth/challenge")), 503)));
    auto offline = rig.net.app.state->accounts.with(
        [](corv::accounts::AccountStore& store) { return corv::accounts::accounts_add_offline(store, "Alex"); });
    ASSERT_TRUE(offline.ok());
    // Taken after the failed call above, whose own request must not count.
    const std::size_t before = rig.net.server.requests().size();
    EXPECT_EQ(rig.call(offline->uuid.to_string().c_str()).json, R"({"state":"offline"})");
    // The UUID goes in as upper case without dashes and comes back in the message dashed and in
    // lower case, so it was parsed before the lookup.
    EXPECT_EQ(rig.call("53909932F79433C09329948045A4C1CE").json,
              R"({"code":"unknown_account","message":"no account 53909932-f794-33c0-9329-948045a4c1ce"})");
    EXPECT_EQ(rig.net.server.requests().size(), before);
    // A UUID that is not one is refused by the bridge before any work.
    Answer bad = rig.net.app.call("get_corvath_account", R"({"uuid":"nope"})");
    EXPECT_FALSE(bad.ok);
    // The refusal is a bare JSON string, unlike the error objects with "code" and "message" that
    // the command itself answers.
    EXPECT_EQ(bad.json.front(), '"') << bad.json;
}

// ---- back-off ----

TEST(NetworkAccount, FailedHandshakesBackOffDoublingUpToHalfAnHour) {
    Rig rig;
    rig.net.server.on("POST", NetworkApp::api("/launcher/auth/challenge"), Reply::status_code(500));
    // The delay is 120 s doubled for each earlier failure: 120, 240, 480, 960. The fifth would be
    // 1920 and is cut to 1800, and the sixth shows that it stays there.
    const std::vector<int> delays = {120, 240, 480, 960, 1800, 1800};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(rig.call().json,
                  error_json(CoreError::http_status(rig.net.server.url(NetworkApp::api("/launcher/auth/challenge")), 500)));
        EXPECT_EQ(rig.cell().failures, i + 1);
        // During the back-off nothing is sent and nothing more is booked.
        EXPECT_EQ(rig.call().json, rig.backoff_error(delays[i]));
        // With 0.3 s left the message still says 1 s, although 119.9 s reads as 119 further down:
        // fractions are dropped, but the wait is not shown as 0.
        rig.net.clock->advance(std::chrono::seconds(delays[i]) - 300ms);
        EXPECT_EQ(rig.call().json, rig.backoff_error(1));
        EXPECT_EQ(rig.challenges(), i + 1);
        // Brings the clock exactly to the end of the back-off, so the call that opens the next
        // turn must reach the server and fail there.
        rig.net.clock->advance(300ms);
    }
    // The first second's rounding: 0.1 s after a failure, 119.9 s are left.
    rig.net.server.on("POST", NetworkApp::api("/launcher/auth/challenge"), Reply::status_code(500));
    // Drops the count of six failures, so the next one books 120 s again instead of 1800.
    corv::server::forget_network_session(rig.net.launcher().network, *Uuid::parse(kUuid));
    rig.call();
    rig.net.clock->advance(100ms);
    EXPECT_EQ(rig.call().json, rig.backoff_error(119));
    // At the instant the back-off ends, a handshake runs and success clears the count.
    rig.net.clock->advance(119900ms);
    rig.serve_handshake();
    EXPECT_EQ(rig.call().json, member(kProfileOut));
    EXPECT_EQ(rig.cell().failures, 0u);
    EXPECT_FALSE(rig.cell().retry_at);
}

// Each handshake failure, with the error it answers; every one counts towards the back-off.
TEST(NetworkAccount, HandshakeFailuresAreReportedAndBooked) {
    const std::string expired = "La session Microsoft a expiré, reconnecte-toi.";
    const std::string mismatch = "La session Microsoft ne correspond plus à ce compte, reconnecte-le.";
    // One reply that breaks a handshake. With account_text set the whole error is compared;
    // without it only the error's code is.
    struct Case {
        const char* what;
        std::string method, path;
        Reply reply;
        std::optional<std::string> account_text;  // else: the code below
        const char* code = "network";
    };
    const std::string profile_path(corv::test::kGameProfilePath), join_path(corv::test::kJoinPath);
    // The rows follow the order of the handshake. A 404 is "not_found" from the challenge and the
    // session but has its own text from the game profile. A join refused with 400 or 403 counts as
    // an expired session unless the body names a known reason. A session 404 is an error here
    // because its body does not say "unknown_player", the one case that means not a member.
    const std::vector<Case> cases = {
        {"challenge without serverId", "POST", NetworkApp::api("/launcher/auth/challenge"), Reply::ok("{}"), {}},
        {"challenge 404", "POST", NetworkApp::api("/launcher/auth/challenge"), Reply::status_code(404), {}, "not_found"},
        {"profile 401", "GET", profile_path, Reply::status_code(401), expired},
        {"profile 404", "GET", profile_path, Reply::status_code(404), "Aucun profil Minecraft Java sur ce compte Microsoft."},
        {"profile 500", "GET", profile_path, Reply::status_code(500), {}},
        {"profile of another player", "GET", profile_path, Reply::ok(R"({"id":"53909932f79433c09329948045a4c1ce","name":"X"})"), mismatch},
        {"profile id not a UUID", "GET", profile_path, Reply::ok(R"({"id":"steve","name":"X"})"), mismatch},
        {"profile without name", "GET", profile_path, Reply::ok(std::string(R"({"id":")") + kUuidHex + "\"}"), {}},
        {"join 429", "POST", join_path, Reply::status_code(429), {}},
        {"join 503", "POST", join_path, Reply::status_code(503), {}},
        {"join banned", "POST", join_path, Reply::status_code(403, R"({"error":"UserBannedException","path":"/join"})"),
         "Ce compte est banni du multijoueur par Mojang."},
        {"join multiplayer off", "POST", join_path, Reply::status_code(403, R"({"error":"InsufficientPrivilegesException"})"),
         "Le multijoueur est désactivé sur ce compte Xbox."},
        {"join 400 empty", "POST", join_path, Reply::status_code(400), expired},
        {"join 403 HTML", "POST", join_path, Reply::status_code(403, "<html>no</html>"), expired},
        {"session 404 other error", "POST", NetworkApp::api("/launcher/auth/session"),
         Reply::status_code(404, R"({"error":"unknown_server"})"), {}, "not_found"},
        {"session 404 without body", "POST", NetworkApp::api("/launcher/auth/session"), Reply::status_code(404), {}, "not_found"},
        {"session negative lifetime", "POST", NetworkApp::api("/launcher/auth/session"),
         Reply::ok(R"({"token":"t","expiresIn":-1})"), {}},
        {"session fractional lifetime", "POST", NetworkApp::api("/launcher/auth/session"),
         Reply::ok(R"({"token":"t","expiresIn":1.5})"), {}},
        {"session 500", "POST", NetworkApp::api("/launcher/auth/session"), Reply::status_code(500), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Replaces one good reply, so the steps before it succeed and the failure comes from this
        // step alone.
        rig.net.server.on(c.method, c.path, c.reply);
        Answer a = rig.call();
        if (c.account_text) {
            EXPECT_EQ(a.json, error_json(CoreError::account(*c.account_text)));
        } else {
            auto parsed = corv::json::parse(a.json);
            const auto& v = std::get<corv::json::Value>(parsed);
            ASSERT_TRUE(v.find("code")) << a.json;
            EXPECT_EQ(v.find("code")->as_string(), c.code) << a.json;
        }
        EXPECT_EQ(rig.cell().failures, 1u);
        // The wait of 120 s shows that exactly one failure was booked, and no profile read may
        // have happened without a session.
        EXPECT_EQ(rig.call().json, rig.backoff_error(120));
        EXPECT_EQ(rig.mes(), 0u);
    }
}

TEST(NetworkAccount, ProfileIdsInAnyUuidFormAreTheAccountsOwn) {
    // Upper case, no dashes, braces and the urn prefix all name the same UUID. The ids must be
    // compared as parsed values, since a comparison of texts would report another player's
    // profile.
    for (const char* id : {"5627DD98-E6BE-3C21-B8A8-E92344183641", "5627DD98E6BE3C21B8A8E92344183641",
                           "{5627dd98-e6be-3c21-b8a8-e92344183641}", "urn:uuid:5627dd98-e6be-3c21-b8a8-e92344183641"}) {
        Rig rig;
        rig.net.server.on("GET", std::string(corv::test::kGameProfilePath),
                          Reply::ok(std::string(R"({"id":")") + id + R"(","name":"SteveOnGame"})"));
        EXPECT_EQ(rig.call().json, member(kProfileOut)) << id;
    }
}

TEST(NetworkAccount, AGameSessionThatCannotBeHadEndsTheHandshakeUnchanged) {
    Rig rig;
    // Without the stored secret there is no game token to send, so the game profile is not
    // requested. The failure is booked like one that came from a server.
    ASSERT_TRUE(rig.net.secrets->remove(*Uuid::parse(kUuid)).ok());
    EXPECT_EQ(rig.call().json, error_json(CoreError::account("Session Microsoft introuvable, reconnecte ce compte.")));
    EXPECT_EQ(rig.cell().failures, 1u);
    EXPECT_EQ(rig.net.server.count(std::string(corv::test::kGameProfilePath)), 0u);
}

// ---- not a member ----

TEST(NetworkAccount, NotAMemberIsRememberedForFiveMinutes) {
    Rig rig;
    // A failure first, so the memo is seen to clear the count.
    rig.net.server.on("POST", NetworkApp::api("/launcher/auth/challenge"), Reply::status_code(500));
    rig.call();
    // Lets the first back-off run out; otherwise the next call would be answered with the wait and
    // not reach the session request.
    rig.net.clock->advance(120s);
    rig.serve_handshake();
    // Must come after serve_handshake, which registers a good session reply for the same path. The
    // error name in the body, not the 404 alone, makes this a state instead of a failure.
    rig.net.server.on("POST", NetworkApp::api("/launcher/auth/session"),
                      Reply::status_code(404, R"({"error":"unknown_player","message":"who?"})"));
    EXPECT_EQ(rig.call().json, R"({"state":"notMember"})");
    EXPECT_EQ(rig.cell().failures, 0u);
    EXPECT_FALSE(rig.cell().retry_at);
    rig.net.clock->advance(299s);
    EXPECT_EQ(rig.call().json, R"({"state":"notMember"})");
    // One challenge failed and one led to the memo; the call at 299 s was answered from the memo
    // and added none.
    EXPECT_EQ(rig.challenges(), 2u);
    // At 300 s exactly the memo has lapsed and the handshake runs again. As no token was ever
    // issued, the profile is not read at all.
    rig.net.clock->advance(1s);
    EXPECT_EQ(rig.call().json, R"({"state":"notMember"})");
    EXPECT_EQ(rig.challenges(), 3u);
    EXPECT_EQ(rig.mes(), 0u);
}

// ---- the profile request ----

TEST(NetworkAccount, ARefusedTokenIsDroppedAndTheHandshakeRunsOnceMore) {
    Rig rig;
    const std::string me = std::string(R"({"player":)") + kProfile + "}";
    // The first read is refused and the second accepted, both within one call: the token is
    // dropped, a new handshake runs and the caller sees only the profile.
    rig.net.server.on_sequence("GET", NetworkApp::api("/launcher/me"), {Reply::status_code(401), Reply::ok(me)});
    EXPECT_EQ(rig.call().json, member(kProfileOut));
    EXPECT_EQ(rig.challenges(), 2u);
    EXPECT_EQ(rig.cell().failures, 0u);

    // When the new token is refused as well, the call gives up after its second handshake instead
    // of looping. Both handshakes succeeded, yet the refusal books one failure and starts the 120
    // s back-off.
    Rig twice;
    twice.net.server.on("GET", NetworkApp::api("/launcher/me"), Reply::status_code(401));
    EXPECT_EQ(twice.call().json, error_json(CoreError::account("Le serveur Corvath refuse la session du launcher.")));
    EXPECT_EQ(twice.challenges(), 2u);
    EXPECT_EQ(twice.cell().failures, 1u);
    EXPECT_EQ(twice.call().json, twice.backoff_error(120));
}

TEST(NetworkAccount, OtherProfileFailuresKeepTheTokenAndBookNothing) {
    // Only a 401 speaks against the token. These replies, including a 200 whose player lacks its
    // fields, are reported and leave the session as it was.
    for (auto [what, reply, code] : std::vector<std::tuple<const char*, Reply, const char*>>{
             {"503", Reply::status_code(503), "network"},
             {"404", Reply::status_code(404), "not_found"},
             {"unreadable", Reply::ok(R"({"player":{}})"), "network"}}) {
        SCOPED_TRACE(what);
        Rig rig;
        rig.net.server.on("GET", NetworkApp::api("/launcher/me"), reply);
        Answer a = rig.call();
        EXPECT_NE(a.json.find(std::string("\"code\":\"") + code + "\""), std::string::npos) << a.json;
        EXPECT_EQ(rig.cell().failures, 0u);
        EXPECT_FALSE(rig.cell().retry_at);
        // Once the reply is good again the next call succeeds at once, with no wait and no second
        // challenge.
        rig.net.server.on("GET", NetworkApp::api("/launcher/me"), Reply::ok(std::string(R"({"player":)") + kProfile + "}"));
        EXPECT_EQ(rig.call().json, member(kProfileOut));
        EXPECT_EQ(rig.challenges(), 1u) << "the token was kept";
    }
}

TEST(NetworkProfile, TheProfileIsCheckedAndPassedOnInItsWrittenForm) {
    // Leaves out the optional colorHtml and expiresAt, which rank_out must show as null. The text
    // "2030" passes through as it is.
    const std::string rank = R"("rank":{"id":1,"name":"R"},"boost":{"active":true,"until":"2030"},"leveling":{"level":1,"experience":2,"requiredExperience":3})";
    const std::string rank_out = R"("rank":{"id":1,"name":"R","colorHtml":null,"expiresAt":null},"boost":{"active":true,"until":"2030"},"leveling":{"level":1,"experience":2,"requiredExperience":3})";
    const std::string head = R"("uuid":"5627DD98E6BE3C21B8A8E92344183641","name":"N\u00e9o \"Q\"","skarn":-5,"credits":9223372036854775807,)";
    const std::string head_out = R"("uuid":"5627dd98-e6be-3c21-b8a8-e92344183641","name":"Néo \"Q\"","skarn":-5,"credits":9223372036854775807,)";
    struct Case {
        const char* what;
        std::string player;
        std::optional<std::string> profile;  // none: unreadable
    };
    // The first three rows are accepted: unknown keys are dropped, and a missing clan or tag is
    // written as null. Each later row breaks one rule, such as a fractional or quoted amount,
    // credits one above the signed 64-bit limit, a missing required part or a key given twice, and
    // the whole profile is then refused.
    const std::vector<Case> cases = {
        {"no clan", "{" + head + rank + "}", "{" + head_out + rank_out + R"(,"clan":null})"},
        {"clan null, unknown keys", "{" + head + rank + R"(,"clan":null,"extra":{"a":1}})", "{" + head_out + rank_out + R"(,"clan":null})"},
        {"clan without tag", "{" + head + rank + R"(,"clan":{"name":"C","members":3}})", "{" + head_out + rank_out + R"(,"clan":{"name":"C","tag":null}})"},
        {"skarn 1.5", R"({"uuid":"5627dd98e6be3c21b8a8e92344183641","name":"N","skarn":1.5,"credits":0,)" + rank + "}", {}},
        {"skarn a text", R"({"uuid":"5627dd98e6be3c21b8a8e92344183641","name":"N","skarn":"10","credits":0,)" + rank + "}", {}},
        {"credits 2^63", R"({"uuid":"5627dd98e6be3c21b8a8e92344183641","name":"N","skarn":1,"credits":9223372036854775808,)" + rank + "}", {}},
        {"no leveling", R"({"uuid":"5627dd98e6be3c21b8a8e92344183641","name":"N","skarn":1,"credits":0,"rank":{"id":1,"name":"R"},"boost":{"active":true}})", {}},
        {"rank without name", R"({"uuid":"5627dd98e6be3c21b8a8e92344183641","name":"N","skarn":1,"credits":0,"rank":{"id":1},"boost":{"active":true},"leveling":{"level":1,"experience":2,"requiredExperience":3}})", {}},
        {"active a number", "{" + head + R"("rank":{"id":1,"name":"R"},"boost":{"active":1},"leveling":{"level":1,"experience":2,"requiredExperience":3}})", {}},
        {"uuid not a UUID", R"({"uuid":"x","name":"N","skarn":1,"credits":0,)" + rank + "}", {}},
        {"name given twice", "{" + head + rank + R"(,"name":"again"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.net.server.on("GET", NetworkApp::api("/launcher/me"), Reply::ok(R"({"player":)" + c.player + "}"));
        Answer a = rig.call();
        if (c.profile) EXPECT_EQ(a.json, member(*c.profile));
        else EXPECT_NE(a.json.find(R"("code":"network")"), std::string::npos) << a.json;
    }
}

// ---- cells ----

TEST(NetworkAccount, TwoCallsForOneAccountShareOneHandshake) {
    Rig rig;
    auto gate = std::make_shared<corv::test::Gate>();
    // The challenge reply is held until the gate opens, which keeps the first call in the middle
    // of its handshake.
    Reply held = Reply::ok(R"({"serverId":"srv-1"})");
    held.hold = gate;
    rig.net.server.on("POST", NetworkApp::api("/launcher/auth/challenge"), held);
    auto first = std::async(std::launch::async, [&] { return rig.call(); });
    // The second call may start only once the first has sent its challenge and so holds the cell;
    // otherwise either could be the one that signs in.
    ASSERT_TRUE(rig.net.server.wait_for_requests(1));
    auto second = std::async(std::launch::async, [&] { return rig.call(); });
    // The second call queues on the account's cell, behind the handshake.
    std::shared_ptr<corv::server::NetworkSessionCell> cell =
        corv::server::network_session_slot(rig.net.launcher().network, *Uuid::parse(kUuid));
    // Real time, because the rig's manual clock does not move by itself. The limit turns a second
    // call that never queues into a failed check instead of an endless loop.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (cell->lock.waiters() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cell->lock.waiters(), 1u);
    // Has to come before the get() calls below, as the first call cannot finish while its reply is
    // held.
    gate->open();
    EXPECT_EQ(first.get().json, member(kProfileOut));
    EXPECT_EQ(second.get().json, member(kProfileOut));
    EXPECT_EQ(rig.challenges(), 1u);
    // The handshake is shared but the profile is not: each call reads it for itself with the
    // common token.
    EXPECT_EQ(rig.mes(), 2u);
}

TEST(NetworkAccount, EachAccountHasItsOwnCell) {
    Rig rig;
    rig.add_microsoft(kOtherUuid, "Other", "GAMETOKEN-other");
    // The other account's game profile is its own.
    rig.net.server.on_call("GET", std::string(corv::test::kGameProfilePath), [](const corv::test::LoggedRequest& r) {
        bool other = r.header("Authorization") == std::string("Bearer GAMETOKEN-other");
        return Reply::ok(std::string(R"({"id":")") + (other ? "53909932f79433c09329948045a4c1ce" : kUuidHex) + R"(","name":"N"})");
    });
    // Tokens are numbered as they are issued, so the first account to sign in gets tok-1 and the
    // other tok-2.
    rig.net.server.on_call("POST", NetworkApp::api("/launcher/auth/session"), [](const corv::test::LoggedRequest&) {
        static int n = 0;
        return Reply::ok(R"({"token":"tok-)" + std::to_string(++n) + R"(","expiresIn":3600})");
    });
    // Only tok-1 gets a profile. If the other account borrowed it, its call would show Steve's
    // profile instead of the expected error.
    rig.net.server.on_call("GET", NetworkApp::api("/launcher/me"), [](const corv::test::LoggedRequest& r) {
        if (r.header("Authorization") == std::string("Bearer tok-1")) return Reply::ok(std::string(R"({"player":)") + kProfile + "}");
        return Reply::status_code(503);
    });
    EXPECT_EQ(rig.call().json, member(kProfileOut));
    // The other account signs in on its own and never uses the first one's token.
    EXPECT_NE(rig.call(kOtherUuid).json.find("network"), std::string::npos);
    EXPECT_EQ(rig.challenges(), 2u);
    EXPECT_EQ(rig.call().json, member(kProfileOut));
    EXPECT_EQ(rig.challenges(), 2u);
    // A back-off of one account leaves the other alone.
    rig.net.server.on("POST", NetworkApp::api("/launcher/auth/challenge"), Reply::status_code(500));
    // The 503 above left the other account's token in place, and with it the next call would skip
    // the handshake. Forgetting the session makes it run into the failing challenge.
    corv::server::forget_network_session(rig.net.launcher().network, *Uuid::parse(kOtherUuid));
    rig.call(kOtherUuid);
    EXPECT_EQ(rig.cell(kOtherUuid).failures, 1u);
    // The challenge still fails for everyone, so this succeeds only because the first account's
    // own token is kept and used.
    EXPECT_EQ(rig.call().json, member(kProfileOut));
    EXPECT_EQ(rig.cell().failures, 0u);
}

// Removing an account drops its session: the old token is never sent again,
// and the account added back signs in afresh.
TEST(NetworkAccount, RemovingTheAccountForgetsItsSession) {
    Rig rig;
    EXPECT_EQ(rig.call().json, member(kProfileOut));
    EXPECT_TRUE(rig.net.app.call("remove_account", uuid_args(kUuid)).ok);
    {
        // The inner block releases the mutex before the next call, which may need it.
        auto& network = rig.net.launcher().network;
        std::lock_guard guard(network.sessions_mutex);
        EXPECT_EQ(network.sessions.count(*Uuid::parse(kUuid)), 0u);
    }
    // Marks where the requests after the removal begin; the old token was rightly sent before that
    // point.
    const std::size_t seen = rig.net.server.requests().size();
    EXPECT_EQ(rig.call().json, R"({"code":"unknown_account","message":"no account 5627dd98-e6be-3c21-b8a8-e92344183641"})");
    rig.add_microsoft(kUuid, "Steve");
    // A different token for the new sign-in, so that any use of the old one stands out in the
    // search below.
    rig.net.server.on("POST", NetworkApp::api("/launcher/auth/session"),
                      Reply::ok(R"({"token":"NETTOKEN-fresh","expiresIn":3600})"));
    EXPECT_EQ(rig.call().json, member(kProfileOut));
    auto requests = rig.net.server.requests();
    EXPECT_EQ(rig.challenges(), 2u);
    for (std::size_t i = seen; i < requests.size(); ++i) {
        auto auth = requests[i].header("Authorization");
        EXPECT_FALSE(auth && auth->find(kNetToken) != std::string_view::npos) << requests[i].target;
    }
}

// ---- secrets ----

std::string read_all(const std::filesystem::path& p) {
    // Binary mode keeps the bytes as stored, so the search sees the file's exact content. A file
    // that cannot be opened gives an empty text.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NetworkAccount, NoTokenReachesALogLineAnErrorOrAFile) {
    // Set up before the Rig, so lines logged while the app is being built are captured too.
    corv::test::LogCapture logs;
    Rig rig;
    std::vector<std::string> visible;
    visible.push_back(rig.call().json);
    // Failures on each side of the tokens, their errors searched too.
    rig.net.server.on("GET", NetworkApp::api("/launcher/me"), Reply::status_code(401, kNetToken));
    visible.push_back(rig.call().json);
    // The refused token above booked one failure, so 120 s must pass before the next handshake can
    // reach the join reply. A shorter step would only yield the back-off message and test nothing.
    rig.net.clock->advance(120s);
    rig.net.server.on("POST", std::string(corv::test::kJoinPath),
                      Reply::status_code(403, std::string(R"({"error":")") + kGameToken + "\"}"));
    visible.push_back(rig.call().json);
    // The failed join was the second failure in a row, hence 240 s this time.
    rig.net.clock->advance(240s);
    // The token arrives in a reply that cannot be read because of its lifetime, and the resulting
    // error must not quote that reply.
    rig.net.server.on("POST", NetworkApp::api("/launcher/auth/session"),
                      Reply::ok(std::string(R"({"token":")") + kNetToken + R"(","expiresIn":"soon"})"));
    visible.push_back(rig.call().json);
    for (const auto& line : logs.all()) visible.push_back(line.text);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(rig.net.app.dir.path()))
        if (entry.is_regular_file()) visible.push_back(read_all(entry.path()));
    // Covers the four answers, the captured log lines and each file left under the app's
    // directory.
    for (const std::string& text : visible) {
        EXPECT_EQ(text.find(kGameToken), std::string::npos) << text.substr(0, 300);
        EXPECT_EQ(text.find(kNetToken), std::string::npos) << text.substr(0, 300);
    }
}

}  // namespace
