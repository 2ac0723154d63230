// The refresh of a stored Microsoft session against loopback fakes: fresh
// tokens returned as stored, the refresh request and the rotation of the
// refresh token, failures that leave the stored tokens alone, and one refresh
// for concurrent checks under the session's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/launcher/launcher.hpp"
#include "core/runtime/async_mutex.hpp"
#include "tests/support/microsoft_rig.hpp"

namespace {

using namespace corv::test::signin;

// A stored token is reused only while it has more than ten minutes left. An expiry 600'000 ms
// ahead is exactly ten minutes and is refreshed, 600'001 ms is one past the limit and comes back
// untouched, and one already past (-1) is refreshed too.
TEST(SessionRefresh, FreshTokensAreReturnedAsStored) {
    struct Case {
        std::int64_t expires_after_now_ms;
        bool refreshed;
    };
    Secrets s;
    for (const auto& c : std::vector<Case>{{600'000, true}, {600'001, false}, {-1, true}, {86'400'000, false}}) {
        Rig rig(true);
        rig.serve_chain(s);
        rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
        const auto now = rig.clock->now_ms();
        const MicrosoftTokens before{"stored-refresh", "stored-access", now + c.expires_after_now_ms};
        ASSERT_TRUE(rig.secrets->set(kProfile, before).ok());
        auto token = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
        ASSERT_TRUE(token.ok()) << token.error().message();
        EXPECT_EQ(*token, c.refreshed ? s.mc_access : "stored-access") << c.expires_after_now_ms;
        EXPECT_EQ(rig.token_polls(), c.refreshed ? 1u : 0u);
        auto after = **rig.secrets->get(kProfile);
        // The new expiry is 86400 seconds in milliseconds, counted from the same now: nothing
        // sleeps during a refresh, so the clock has not moved. The extra parentheses keep the
        // commas inside the braces from splitting the macro's arguments.
        if (c.refreshed) EXPECT_EQ(after, (MicrosoftTokens{s.msa_refresh, s.mc_access, now + 86'400'000}));
        else EXPECT_EQ(after, before);
    }
}

// Runs the refresh once with an answer that holds a new refresh token, which must replace the
// stored one, and once with a null, where the stored one has to be kept or the next refresh would
// have nothing to send.
TEST(SessionRefresh, RefreshRequestAndRefreshTokenRotation) {
    Secrets s;
    for (bool sends_new_refresh : {true, false}) {
        Rig rig(true);
        rig.serve_chain(s);
        rig.server.on("POST", "/oauth20_token.srf",
                      Reply::ok(sends_new_refresh ? rig.msa_answer(s)
                                                  : fmt::format(R"({{"access_token":"{}","refresh_token":null}})", s.msa_access)));
        // An expiry of 0 is long past and forces the refresh. The token holds +, / and = because
        // these must be percent-encoded in a form body, where a bare + would be read as a space.
        ASSERT_TRUE(rig.secrets->set(kProfile, {"old+refresh/=", "old", 0}).ok());
        auto token = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
        ASSERT_TRUE(token.ok()) << token.error().message();
        EXPECT_EQ((**rig.secrets->get(kProfile)).refresh_token, sends_new_refresh ? s.msa_refresh : "old+refresh/=");

        auto refresh = requests_to(rig.server, "/oauth20_token.srf");
        ASSERT_EQ(refresh.size(), 1u);
        // The expected values are written already encoded: the + becomes %2B, the / %2F and the =
        // %3D. Comparing the whole body also fixes the order of the fields.
        EXPECT_EQ(refresh[0].body, form({{"client_id", std::string(microsoft_client_id())},
                                         {"scope", encoded_scope()},
                                         {"grant_type", "refresh_token"},
                                         {"refresh_token", "old%2Brefresh%2F%3D"}}));
        EXPECT_EQ(refresh[0].header("content-type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(requests_to(rig.server, "/user/authenticate").size(), 1u);
    }
}

// Whatever step fails, the stored pair must survive, so the store may be written only once the
// whole chain has succeeded. The same invalid_grant text asks the user to reconnect with a 400 but
// counts as invalid_data with a 401: status and body decide together.
TEST(SessionRefresh, FailuresLeaveTheStoredTokensAlone) {
    struct Case {
        const char* what;
        std::string target;
        Reply reply;
        std::string code;
        std::string message;  // empty: only the code
    };
    Secrets s;
    std::vector<Case> cases = {
        {"invalid_grant", "/oauth20_token.srf", Reply::status_code(400, R"({"error":"invalid_grant","error_description":"x"})"),
         "account", "account error: La session Microsoft a expiré, reconnecte-toi."},
        {"another 400 error", "/oauth20_token.srf", Reply::status_code(400, R"({"error":"invalid_request"})"), "invalid_data", ""},
        {"an unreadable 400", "/oauth20_token.srf", Reply::status_code(400, "<html/>"), "invalid_data", ""},
        {"401", "/oauth20_token.srf", Reply::status_code(401, R"({"error":"invalid_grant"})"), "invalid_data", ""},
        {"503, not retried", "/oauth20_token.srf", Reply::status_code(503), "network", ""},
        {"unreadable 2xx", "/oauth20_token.srf", Reply::ok("{"), "network", ""},
        {"the chain refuses", "/xsts/authorize", Reply::status_code(401, R"({"XErr":2148916227})"), "account",
         "account error: Ce compte a été banni de Xbox Live."},
        {"another profile", "/minecraft/profile", Reply::ok(R"({"id":"00000000000040008000000000000001","name":"Other"})"),
         "account", "account error: Cette session Microsoft appartient à un autre profil, reconnecte ce compte."},
    };
    for (auto& c : cases) {
        Rig rig(true);
        rig.serve_chain(s);
        rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
        // Replaces the good answer for the step under test, so the later registration for a path
        // has to win. The profile is the one step fetched with GET.
        rig.server.on(c.target == "/minecraft/profile" ? "GET" : "POST", c.target, c.reply);
        const MicrosoftTokens before{"stored-refresh", "stored-access", 0};
        ASSERT_TRUE(rig.secrets->set(kProfile, before).ok());
        auto token = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
        ASSERT_FALSE(token.ok()) << c.what;
        EXPECT_EQ(token.error().code(), c.code) << c.what << ": " << token.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(token.error().message(), c.message) << c.what;
        }
        // A failure here ends the check before the Xbox steps and after a single request: unlike
        // the polling of a sign-in, a refresh does not retry a 503.
        if (c.target == "/oauth20_token.srf") {
            EXPECT_EQ(rig.token_polls(), 1u) << c.what;
            EXPECT_EQ(requests_to(rig.server, "/user/authenticate").size(), 0u) << c.what;
        }
        // Picks the refusals that must keep their HTTP status: the two other 400 answers, the 401
        // and the 503. It leaves out invalid_grant, which becomes an account error, and the
        // unreadable 2xx, which has no failing status to report.
        if (c.reply.status >= 400 && c.target == "/oauth20_token.srf" && c.code != "account") {
            EXPECT_TRUE(token.error().is(CoreError::Kind::HttpStatus)) << c.what;
            EXPECT_EQ(token.error().status(), c.reply.status) << c.what;
        }
        EXPECT_EQ(**rig.secrets->get(kProfile), before) << c.what;
    }
}

TEST(SessionRefresh, NoStoredTokensSendsNothing) {
    Rig rig(true);
    auto token = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(), "account error: Session Microsoft introuvable, reconnecte ce compte.");
    EXPECT_TRUE(rig.server.requests().empty());
}

TEST(SessionRefresh, TwoConcurrentChecksMakeOneRefresh) {
    Rig rig(true);
    Secrets s;
    rig.serve_chain(s);
    auto gate = std::make_shared<Gate>();
    Reply held = Reply::ok(rig.msa_answer(s));
    // The reply stays unsent until the gate opens, which keeps the first check inside its request,
    // holding the lock, while the second arrives.
    held.hold = gate;
    rig.server.on("POST", "/oauth20_token.srf", held);
    ASSERT_TRUE(rig.secrets->set(kProfile, {"stored-refresh", "stored-access", 0}).ok());

    std::vector<std::future<corv::Result<std::string>>> results;
    for (int i = 0; i < 2; ++i) {
        auto promise = std::make_shared<std::promise<corv::Result<std::string>>>();
        results.push_back(promise->get_future());
        // The lambda captures nothing and takes its values as parameters: a coroutine copies its
        // parameters into its frame, while captures would die with the temporary lambda at the end
        // of this statement.
        rig.runtime.spawn(
            [](MicrosoftSession session, std::shared_ptr<std::promise<corv::Result<std::string>>> p) -> Task<void> {
                p->set_value(co_await ensure_microsoft_session(session, kProfile));
            }(rig.session(), promise),
            "session check");
    }
    // One check is in the refresh request; the other waits for the lock.
    ASSERT_TRUE(rig.server.wait_for_requests(1));
    auto until = std::chrono::steady_clock::now() + kGuard;
    while (rig.refresh_lock.waiters() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rig.refresh_lock.waiters(), 1u);
    gate->open();
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(kGuard), std::future_status::ready);
        auto token = r.get();
        ASSERT_TRUE(token.ok()) << token.error().message();
        EXPECT_EQ(*token, s.mc_access);
    }
    // The second check gets the lock after the first has stored its tokens; it must find those
    // fresh and send nothing.
    EXPECT_EQ(rig.token_polls(), 1u);
}

TEST(SessionRefresh, ThroughTheCoreContext) {
    Rig rig(true);
    Secrets s;
    rig.serve_chain(s);
    rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
    ASSERT_TRUE(rig.secrets->set(kProfile, {"stored-refresh", "stored-access", 0}).ok());
    corv::LauncherEndpoints endpoints;
    endpoints.microsoft = rig.client->endpoints;
    auto launcher = *corv::launcher_new(rig.dir.path(), rig.secrets, endpoints);
    auto token = rig.runtime.block_on(ensure_microsoft_session(launcher->microsoft_session(), kProfile));
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(*token, s.mc_access);
    // The lock must be free again after the refresh, or the next check below would wait forever.
    EXPECT_FALSE(launcher->session_refresh_lock.is_locked());
    // Fresh now: the stored token comes back without a request.
    EXPECT_EQ(*rig.runtime.block_on(ensure_microsoft_session(launcher->microsoft_session(), kProfile)), s.mc_access);
    EXPECT_EQ(rig.token_polls(), 1u);
}

}  // namespace
