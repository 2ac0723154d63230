// The device-code step of the Microsoft sign-in against a loopback fake of
// the device code and token endpoints: the prompt shown to the player, the
// refusals of the start, and the polling schedule on a controllable clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/microsoft_rig.hpp"

namespace {

using namespace corv::test::signin;

// An interval of 0 is raised to 1, because polling with no wait would send requests without a
// pause; 7 passes unchanged. The lifetime is not adjusted in the same way: 0 stays 0.
TEST(DeviceCodeSignIn, PromptShapes) {
    struct Case {
        std::uint64_t interval;
        std::string uri;
        std::uint64_t expected_interval;
        std::string expected_direct;
    };
    for (const auto& c : std::vector<Case>{{0, "https://www.microsoft.com/link", 1, "https://www.microsoft.com/link?otc=AB-CD"},
                                           {7, "https://example.test/device?lang=fr", 7,
                                            "https://example.test/device?lang=fr?otc=AB-CD"}}) {
        auto p = make_prompt(Resp{"AB-CD", "dc", c.uri, 0, c.interval});
        EXPECT_EQ(p.interval, c.expected_interval);
        EXPECT_EQ(p.direct_uri, c.expected_direct);
        EXPECT_EQ(p.expires_in, 0u);
        // The closing quote makes the search look for a JSON string that ends in "dc", the device
        // code given above.
        EXPECT_EQ(corv::json::to_compact(p).find("dc\""), std::string::npos);  // the device code stays in the backend
    }
}

// A refusal by status is an account error with the status in its text. An answer with status 200
// that does not have the expected shape is a network error, and its wording is left open.
TEST(DeviceCodeSignIn, RefusedOrUnreadableDeviceCodeRequests) {
    struct Case {
        Reply reply;
        std::string code, text;
    };
    std::vector<Case> cases;
    cases.push_back({Reply::status_code(400, R"({"error":"invalid_client"})"), "account",
                     "Microsoft device code request failed (400 Bad Request)"});
    cases.push_back({Reply::ok("<html>maintenance</html>"), "network", ""});
    // The lifetime is unsigned, so -1 makes the whole answer unreadable instead of turning into a
    // huge number.
    cases.push_back({Reply::ok(R"({"user_code":"A","device_code":"B","verification_uri":"C","expires_in":-1,"interval":5})"),
                     "network", ""});
    // A repeated key is refused even though both values are the same.
    cases.push_back({Reply::ok(R"({"user_code":"A","user_code":"A","device_code":"B","verification_uri":"C","expires_in":1,"interval":5})"),
                     "network", ""});
    for (auto& c : cases) {
        Rig rig(true);
        // A sign-in already in progress is left alone by a failed start.
        auto earlier = rig.slot.begin_login();
        rig.server.on("POST", "/oauth20_connect.srf", c.reply);
        auto started = rig.runtime.block_on(start_microsoft_login(rig.login()));
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().code(), c.code) << c.reply.body;
        if (!c.text.empty()) {
            EXPECT_EQ(started.error().text(), c.text);
        }
        // The slot may be taken over just after the device code answer has been read. If the start
        // claimed it sooner, a failed request would already have cancelled the sign-in the player
        // is still busy with.
        EXPECT_TRUE(rig.slot.in_progress());
        EXPECT_FALSE(earlier.cancel.is_cancelled());
    }
}

// Each row lists the answers to successive polls and what they lead to. A wait comes before every
// poll, so each row has as many sleeps as polls.
TEST(DeviceCodeSignIn, TokenEndpointAnswersWhilePolling) {
    struct Case {
        const char* what;
        std::vector<Reply> replies;
        std::string outcome;  // "success" or the error text
        std::size_t polls;
        std::vector<std::chrono::milliseconds> sleeps;
        std::size_t warnings;
    };
    Secrets s;
    // This rig exists just to build the token answer, which the rows share.
    Rig shape(true);
    const std::string tokens = shape.msa_answer(s);
    std::vector<Case> cases;
    // Each slow_down adds 5 s to the interval for good: the first wait is 5 s, the second 10 s and
    // the third 15 s.
    cases.push_back({"two slow_down answers add 10 s",
                     {Reply::status_code(400, R"({"error":"slow_down"})"), Reply::status_code(400, R"({"error":"slow_down"})"),
                      Reply::ok(tokens)},
                     "success", 3, {5s, 10s, 15s}, 0});
    // The 503 and the unreadable 200 each log a warning, while "pending" is a normal answer and
    // logs none, hence 2 warnings for three retries. None of them lengthens the interval.
    cases.push_back({"503, non-JSON 2xx and an unreachable-looking answer are retried",
                     {Reply::status_code(503), Reply::ok("not json"), Reply::status_code(400, pending()), Reply::ok(tokens)},
                     "success", 4, {5s, 5s, 5s, 5s}, 2});
    cases.push_back({"expired_token", {Reply::status_code(400, R"({"error":"expired_token"})")},
                     "Le code a expiré, recommence la connexion.", 1, {5s}, 0});
    cases.push_back({"authorization_declined", {Reply::status_code(400, R"({"error":"authorization_declined"})")},
                     "Connexion refusée sur la page Microsoft.", 1, {5s}, 0});
    cases.push_back({"another OAuth error", {Reply::status_code(400, R"({"error":"bad_verification_code"})")},
                     "Microsoft: bad_verification_code", 1, {5s}, 0});
    // The capitals make this an unknown error, so it ends the sign-in where the exact spelling
    // would have kept it polling.
    cases.push_back({"error codes compare exactly", {Reply::status_code(400, R"({"error":"Authorization_Pending"})")},
                     "Microsoft: Authorization_Pending", 1, {5s}, 0});
    // An unreadable body is retried under status 200 but ends the sign-in under status 400. What
    // follows the colon is not fixed here.
    cases.push_back({"an HTML error page", {Reply::status_code(400, "<html>Bad Request</html>")}, "Microsoft token error: ",
                     1, {5s}, 0});
    for (auto& c : cases) {
        Rig rig(true);
        // Capturing starts before the sign-in, so warnings from the first poll onwards are
        // counted.
        corv::test::LogCapture logs;
        rig.serve_device_code(s);
        rig.server.on_sequence("POST", "/oauth20_token.srf", c.replies);
        rig.serve_chain(s);
        auto outcome = rig.run(rig.start());
        ASSERT_TRUE(outcome) << c.what;
        if (c.outcome == "success") {
            EXPECT_EQ(outcome->state, LoginOutcome::State::Success) << c.what << ": " << corv::json::to_compact(*outcome);
        } else {
            EXPECT_EQ(outcome->state, LoginOutcome::State::Error) << c.what;
            ASSERT_TRUE(outcome->failure) << c.what;
            EXPECT_EQ(outcome->failure->code, "account") << c.what;
            // Compared by its beginning, because the HTML row fixes just the start of its message.
            EXPECT_TRUE(outcome->failure->message.starts_with("account error: " + c.outcome)) << c.what << ": "
                                                                                 << outcome->failure->message;
        }
        EXPECT_EQ(rig.token_polls(), c.polls) << c.what;
        EXPECT_EQ(rig.clock->sleeps(), c.sleeps) << c.what;
        auto warned = logs.matching("Microsoft login poll failed, retrying: ");
        EXPECT_EQ(warned.size(), c.warnings) << c.what;
        // The two conditions have to agree: an account is active after a success and none is after
        // an error.
        EXPECT_FALSE(rig.accounts.file.active.has_value() != (c.outcome == "success")) << c.what;
    }
}

TEST(DeviceCodeSignIn, DeadlineEndsPolling) {
    Secrets s;
    {
        // A lifetime of 0: the first cycle fails at once, nothing is polled.
        Rig rig(true);
        // The two numbers are the lifetime and the interval, in seconds.
        rig.serve_device_code(s, 0, 5);
        auto outcome = rig.run(rig.start());
        ASSERT_TRUE(outcome && outcome->failure);
        // Running out of time locally gives the same text as an expired_token answer from the
        // server.
        EXPECT_EQ(outcome->failure->message, "account error: Le code a expiré, recommence la connexion.");
        EXPECT_EQ(rig.token_polls(), 0u);
        EXPECT_TRUE(rig.clock->sleeps().empty());
    }
    {
        // 12 s with a 5 s interval: polls at 5 s, 10 s and 15 s, then the deadline.
        Rig rig(true);
        rig.serve_device_code(s, 12, 5);
        rig.server.on("POST", "/oauth20_token.srf", Reply::status_code(400, pending()));
        auto outcome = rig.run(rig.start());
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(outcome->failure);
        EXPECT_EQ(outcome->failure->code, "account");
        EXPECT_EQ(outcome->failure->message, "account error: Le code a expiré, recommence la connexion.");
        // The deadline is checked before a wait and not after it. At 0, 5 and 10 s the 12 s are
        // not over, so a wait and a poll follow; at 15 s they are. Hence a third poll past the
        // deadline.
        EXPECT_EQ(rig.token_polls(), 3u);
    }
    {
        // Lifetimes and intervals beyond the clock's range saturate instead of
        // wrapping into the past: one poll after the (saturated) interval, then
        // the (saturated) deadline.
        Rig rig(true);
        rig.serve_device_code(s, UINT64_MAX, UINT64_MAX);
        // Answering slow_down makes the code add 5 s to an interval that is already at its limit,
        // so that sum has to saturate too.
        rig.server.on("POST", "/oauth20_token.srf", Reply::status_code(400, R"({"error":"slow_down"})"));
        auto outcome = rig.run(rig.start());
        ASSERT_TRUE(outcome && outcome->failure);
        EXPECT_EQ(outcome->failure->message, "account error: Le code a expiré, recommence la connexion.");
        EXPECT_EQ(rig.token_polls(), 1u);
        ASSERT_EQ(rig.clock->sleeps().size(), 1u);
        // A wrapped interval could come out short or negative; more than a year shows that it
        // stayed at the far end of the range.
        EXPECT_GT(rig.clock->sleeps()[0], std::chrono::hours(24 * 365));
    }
}

TEST(DeviceCodeSignIn, FirstPollComesOneIntervalAfterTheStart) {
    // With false the clock stands still until the test advances it; the rigs made with true let
    // sleeps pass by themselves.
    Rig rig(false);
    Secrets s;
    rig.serve_device_code(s, 900, 5);
    rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
    rig.serve_chain(s);
    auto outcome = rig.run_detached(rig.start());
    // The clock may move just once the poll loop is asleep. Advanced earlier, it would start the 5
    // s from a later time and the wait would not end when expected.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(4999ms);
    EXPECT_EQ(rig.clock->sleepers(), 1u);  // still waiting: nothing can have been polled
    EXPECT_EQ(rig.token_polls(), 0u);
    // 4999 + 1 ms completes the interval of 5 s exactly.
    rig.clock->advance(1ms);
    // The bounded wait comes first because get() alone would hang the test if the sign-in never
    // ended.
    ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(outcome.get()->state, LoginOutcome::State::Success);
    EXPECT_EQ(rig.token_polls(), 1u);
}

}  // namespace
