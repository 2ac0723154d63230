// The Microsoft sign-in against loopback fakes of the six endpoints (device
// code, token, Xbox Live, XSTS, game login, profile): the exact requests, the
// refusals of the chain, the polling schedule on a controllable clock, the
// session refresh under its lock, and tokens kept out of logs and plain files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/accounts/accounts.hpp"
#include "core/accounts/microsoft.hpp"
#include "core/accounts/secrets.hpp"
#include "core/launcher/launcher.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/suspend.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/keyring_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/memory_secrets.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace corv::accounts;
using corv::CoreError;
using corv::Runtime;
using corv::Task;
using corv::Uuid;
using corv::test::FakeServer;
using corv::test::Gate;
using corv::test::LoggedRequest;
using corv::test::ManualClock;
using corv::test::Reply;

namespace {

constexpr auto kGuard = 60s;  // hang guard only

// 32 digits without dashes, the form in which the fake profile endpoint gives the id by default.
// kProfile is parsed from it once at start-up and dereferenced unchecked, so the literal has to
// stay a valid UUID.
const char* const kProfileHex = "2a9b6c1e4f3d4e8a9b7c6d5e4f3a2b1c";
const Uuid kProfile = *Uuid::parse(kProfileHex);

// Builds the form body a request is expected to carry: {{"a", "1"}, {"b", "2"}} gives "a=1&b=2".
// The order of the pairs is kept and nothing is encoded, so callers pass values that need it
// already percent-encoded.
std::string form(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + std::string(k) + "=" + v;
    return out;
}
// The scope as it goes over the wire: "::" form-encoded.
std::string encoded_scope() { return fmt::format("service%3A%3A{}%3A%3AMBI_SSL", xbox_user_auth_host()); }

// Builds the answer shape shared by the Xbox Live and XSTS steps, with one {"uhs":...} object for
// each hash: {"7391", "second-hash"} gives an xui array of two. Doubled braces are literal braces
// to fmt. The arguments go in without JSON escaping, so they must not hold quotes or backslashes.
std::string xbl_answer(const std::string& token, std::vector<std::string> hashes) {
    std::string xui;
    for (const auto& h : hashes) xui += (xui.empty() ? "" : ",") + fmt::format(R"({{"uhs":"{}"}})", h);
    return fmt::format(R"({{"IssueInstant":"2024-01-01T00:00:00Z","Token":"{}","DisplayClaims":{{"xui":[{}]}}}})", token,
                       xui);
}

// The token endpoint's answer while the user has not yet finished on the web page. The tests send
// it with status 400, so the client has to read the body of a 400 before it can tell waiting from
// a refusal.
std::string pending() { return R"({"error":"authorization_pending","error_description":"waiting"})"; }

// The values the fakes hand out. Distinctive, so they can be searched for.
struct Secrets {
    // The order of these fields matters: the keyring test at the end fills a second set by
    // position.
    std::string device_code = "DEVCODE-q7Zp0x";
    std::string msa_access = "MSAACCESS-v3Lk9w";
    std::string msa_refresh = "MSAREFRESH-b8Tn2e";
    std::string user_token = "XBLUSER-m4Rf6y";
    std::string xsts_token = "XSTSTOKEN-h2Wc5u";
    std::string mc_access = "MCACCESS-k9Jd3s";
    // The list that the leak search walks through. A value added to the struct but not here would
    // never be searched for.
    std::vector<std::string> all() const {
        return {device_code, msa_access, msa_refresh, user_token, xsts_token, mc_access};
    }
};

// One complete sign-in environment: the fake server, a clock under the test's control, the token
// store, the account list and a client wired to all of them. login() and session() hand out
// pointers into the rig, so detached tasks must have finished before it is destroyed. Tests that
// loop over cases build a rig for each, which resets the request log, the clock and the stores
// together.
struct Rig {
    Runtime runtime;
    FakeServer server;
    // With auto_clock true a sleep ends by itself and its length is recorded, so polling runs
    // through without real waiting. With false a sleeper stays until the test calls advance() or
    // the wait is cancelled.
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<SecretStore> secrets;
    // The same object as secrets, kept under its concrete type so a test can make its writes fail.
    // It is null when the caller passes in a store of its own.
    std::shared_ptr<corv::test::MemorySecrets> memory;
    LoginSlot slot;
    corv::test::TempDir dir;
    // Guards accounts against sign-ins that finish on the runtime at the same time. The tests read
    // accounts without it, but only after the outcome has arrived.
    std::mutex accounts_mutex;
    AccountStore accounts;
    std::unique_ptr<MicrosoftClient> client;

    // Without a store the tokens live in memory, and without a directory accounts.json goes into
    // the rig's own temporary one. The keyring test passes both, so that everything written lands
    // in the tree it searches.
    explicit Rig(bool auto_clock, std::shared_ptr<SecretStore> store = nullptr, fs::path accounts_dir = {})
        : clock(std::make_shared<ManualClock>(auto_clock)) {
        if (store) {
            secrets = std::move(store);
        } else {
            memory = std::make_shared<corv::test::MemorySecrets>();
            secrets = memory;
        }
        if (accounts_dir.empty()) accounts_dir = dir.path();
        // The file need not exist yet: opening a missing one gives an empty store, and the file
        // first appears when an account is added.
        accounts = *accounts_open(accounts_dir / "accounts.json");
        auto http = corv::HttpClient::build();
        // A fatal ASSERT cannot be used in a constructor, because it expands to a return with a
        // value, so this one only records the failure.
        EXPECT_TRUE(http.ok());
        // Filled by position, in the order device code, token, Xbox Live, XSTS, game login,
        // profile. A swapped pair would still compile and send requests to the wrong fake.
        MicrosoftEndpoints endpoints{server.url("/oauth20_connect.srf"), server.url("/oauth20_token.srf"),
                                     server.url("/user/authenticate"),   server.url("/xsts/authorize"),
                                     server.url("/authentication/login_with_xbox"), server.url("/minecraft/profile")};
        client = std::make_unique<MicrosoftClient>(MicrosoftClient{*http, endpoints, clock});
    }

    // Ties a sign-in to the rig. The callback is how a finished sign-in adds its account: it gets
    // the profile's id and name, and its result goes back to the caller. It captures this, so the
    // rig has to outlive the sign-in.
    MicrosoftLogin login() {
        return MicrosoftLogin{*client, secrets, &slot, [this](const Uuid& id, const std::string& name) {
                                  std::lock_guard l(accounts_mutex);
                                  return accounts_put_microsoft(accounts, id, name);
                              }};
    }
    // One lock for every session made from this rig. That sharing is what makes two concurrent
    // checks wait for each other; a lock per session would let both refresh.
    corv::AsyncMutex refresh_lock;
    MicrosoftSession session() { return MicrosoftSession{*client, secrets, &refresh_lock}; }

    // The fakes of the chain after the token endpoint, all answering well.
    void serve_chain(const Secrets& s, const std::string& profile_id = kProfileHex, std::uint64_t expires_in = 86400) {
        // This hash differs from those of the XSTS step below, so a client that took the hash from
        // the wrong answer would send a visibly wrong identity token.
        server.on("POST", "/user/authenticate", Reply::ok(xbl_answer(s.user_token, {"uhs-of-step-one"})));
        // Two hashes, so that a test can tell the first was chosen.
        server.on("POST", "/xsts/authorize", Reply::ok(xbl_answer(s.xsts_token, {"7391", "second-hash"})));
        server.on("POST", "/authentication/login_with_xbox",
                  Reply::ok(fmt::format(R"({{"username":"x","access_token":"{}","token_type":"Bearer","expires_in":{}}})",
                                        s.mc_access, expires_in)));
        server.on("GET", "/minecraft/profile",
                  Reply::ok(fmt::format(R"({{"id":"{}","name":"Alex","skins":[]}})", profile_id)));
    }
    // Both times are in seconds. The defaults give a code that lives 15 minutes and is polled
    // every 5 seconds; a test on deadlines or overflow passes its own.
    void serve_device_code(const Secrets& s, std::uint64_t expires_in = 900, std::uint64_t interval = 5) {
        server.on("POST", "/oauth20_connect.srf",
                  Reply::ok(fmt::format(R"({{"user_code":"ABCD-EFGH","device_code":"{}","verification_uri":)"
                                        R"("https://www.microsoft.com/link","expires_in":{},"interval":{},)"
                                        R"("message":"Go there"}})",
                                        s.device_code, expires_in, interval)));
    }
    // The token endpoint's successful answer. Sign-in and session refresh use the same endpoint,
    // so it serves both.
    std::string msa_answer(const Secrets& s) const {
        return fmt::format(R"({{"token_type":"bearer","expires_in":3600,"scope":"x","access_token":"{}","refresh_token":"{}","user_id":"u"}})",
                           s.msa_access, s.msa_refresh);
    }

    // Does the first half of a sign-in: it asks for the device code and takes the login slot. The
    // result holds what run() needs, namely the prompt, the cancel token and the generation.
    StartedLogin start() {
        auto started = runtime.block_on(start_microsoft_login(login()));
        EXPECT_TRUE(started.ok()) << started.error().message();
        return std::move(*started);
    }
    // Does the second half, polling and then the Xbox chain, and blocks until it ends. The
    // generation ties it to its start: the result is empty when a newer sign-in has taken over the
    // slot meanwhile.
    std::optional<LoginOutcome> run(const StartedLogin& s) {
        return runtime.block_on(run_microsoft_login(login(), s.prompt, s.begun.cancel, s.begun.generation));
    }
    // Starts the rest of the sign-in as a detached task; the future holds the outcome.
    std::future<std::optional<LoginOutcome>> run_detached(const StartedLogin& s) {
        // A promise can only be moved, so a shared pointer lets the detached coroutine keep it
        // alive until the value is set, even if the caller has already dropped the future.
        auto promise = std::make_shared<std::promise<std::optional<LoginOutcome>>>();
        auto future = promise->get_future();
        // The values are passed as parameters because a coroutine copies these into its frame.
        // Captures would belong to the temporary lambda, which is gone once this statement ends,
        // while the task still runs.
        runtime.spawn(
            [](MicrosoftLogin login, StartedLogin s,
               std::shared_ptr<std::promise<std::optional<LoginOutcome>>> p) -> Task<void> {
                p->set_value(co_await run_microsoft_login(login, s.prompt, s.begun.cancel, s.begun.generation));
            }(login(), s, promise),
            "sign-in");
        return future;
    }
    // Counts all requests to the token endpoint, whether polls of a sign-in or refreshes of a
    // session.
    std::size_t token_polls() { return server.count("/oauth20_token.srf"); }
};

// Picks the requests to one path and keeps them in logged order, so that index 0 is the first one
// sent there. The comparison is on the whole target.
std::vector<LoggedRequest> requests_to(const FakeServer& server, const std::string& target) {
    std::vector<LoggedRequest> out;
    for (auto& r : server.requests())
        if (r.target == target) out.push_back(std::move(r));
    return out;
}

// An empty outcome means the sign-in ended without telling anyone. The word is not JSON, so it
// cannot be mistaken for a real outcome.
std::string outcome_json(const std::optional<LoginOutcome>& o) { return o ? o->to_json() : "silence"; }

// ---------------------------------------------------------------------------

TEST(DeviceCodeSignIn, FullSignInSendsExactlyTheseRequestsAndStoresAccountAndTokens) {
    Rig rig(true);
    Secrets s;
    rig.serve_device_code(s);
    // One answer for each poll, in this order: wait, slow down, tokens. The sign-in therefore
    // needs exactly three polls.
    rig.server.on_sequence("POST", "/oauth20_token.srf",
                           {Reply::status_code(400, pending()),
                            Reply::status_code(400, R"({"error":"slow_down"})"), Reply::ok(rig.msa_answer(s))});
    rig.serve_chain(s);

    auto started = rig.start();
    EXPECT_EQ(started.prompt.to_json(),
              R"({"userCode":"ABCD-EFGH","verificationUri":"https://www.microsoft.com/link",)"
              R"("directUri":"https://www.microsoft.com/link?otc=ABCD-EFGH","expiresInSecs":900})");
    // start() alone already occupies the slot; the run below must free it again.
    EXPECT_TRUE(rig.slot.in_progress());
    auto outcome = rig.run(started);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->to_json(), std::string(R"({"state":"success","account":{"kind":"microsoft","username":"Alex","uuid":")") +
                                      kProfile.to_string() + "\"}}");
    EXPECT_FALSE(rig.slot.in_progress());

    // Waits: one interval before the first poll, the same after "pending", 5 s more after "slow_down".
    EXPECT_EQ(rig.clock->sleeps(), (std::vector<std::chrono::milliseconds>{5s, 5s, 10s}));

    const std::string client_id(microsoft_client_id());
    auto device = requests_to(rig.server, "/oauth20_connect.srf");
    // Fatal, because the next lines index the first element.
    ASSERT_EQ(device.size(), 1u);
    // The whole body is compared as text, so the order of the fields and the encoding of the scope
    // are fixed along with the values.
    EXPECT_EQ(device[0].body, form({{"client_id", client_id}, {"scope", encoded_scope()}, {"response_type", "device_code"}}));
    EXPECT_EQ(device[0].header("content-type"), "application/x-www-form-urlencoded");

    auto polls = requests_to(rig.server, "/oauth20_token.srf");
    ASSERT_EQ(polls.size(), 3u);
    for (const auto& p : polls) {
        // Every poll repeats the same body. The device code, not the user code shown on the
        // prompt, identifies the sign-in here, and no scope is sent again.
        EXPECT_EQ(p.body, form({{"client_id", client_id}, {"grant_type", "device_code"}, {"device_code", s.device_code}}));
        EXPECT_EQ(p.header("content-type"), "application/x-www-form-urlencoded");
    }

    auto xbl = requests_to(rig.server, "/user/authenticate");
    ASSERT_EQ(xbl.size(), 1u);
    // The Microsoft access token goes in with the prefix "t=". As the body is compared as text,
    // the order of the JSON keys counts too.
    EXPECT_EQ(xbl[0].body, fmt::format(R"({{"Properties":{{"AuthMethod":"RPS","RpsTicket":"t={}","SiteName":"{}"}},)"
                                       R"("RelyingParty":"{}","TokenType":"JWT"}})",
                                       s.msa_access, xbox_user_auth_host(), xbox_relying_party()));
    // The body check above takes its expected value from the same function as the client, so a
    // wrong constant would pass it. Comparing with a literal closes that gap; the XSTS value gets
    // the same check below.
    EXPECT_EQ(xbox_relying_party(), "http://auth.xboxlive.com");
    EXPECT_EQ(xbl[0].header("x-xbl-contract-version"), "1");
    EXPECT_EQ(xbl[0].header("content-type"), "application/json");

    auto xsts = requests_to(rig.server, "/xsts/authorize");
    ASSERT_EQ(xsts.size(), 1u);
    // The user token of step one is the only element; its user hash is not used.
    EXPECT_EQ(xsts[0].body, fmt::format(R"({{"Properties":{{"SandboxId":"RETAIL","UserTokens":["{}"]}},)"
                                        R"("RelyingParty":"{}","TokenType":"JWT"}})",
                                        s.user_token, xsts_relying_party()));
    EXPECT_EQ(xsts_relying_party(), "rp://api.minecraftservices.com/");
    EXPECT_EQ(xsts[0].header("x-xbl-contract-version"), "1");
    EXPECT_EQ(xsts[0].header("content-type"), "application/json");

    auto login = requests_to(rig.server, "/authentication/login_with_xbox");
    ASSERT_EQ(login.size(), 1u);
    // The first user hash of the XSTS answer goes into the identity token.
    EXPECT_EQ(login[0].body, fmt::format(R"({{"identityToken":"XBL3.0 x=7391;{}"}})", s.xsts_token));
    EXPECT_EQ(login[0].header("x-xbl-contract-version"), "1");
    EXPECT_EQ(login[0].header("content-type"), "application/json");

    auto profile = requests_to(rig.server, "/minecraft/profile");
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0].method, "GET");
    // The last step carries the game token of the login before it, not the Microsoft or Xbox one.
    EXPECT_EQ(profile[0].header("authorization"), "Bearer " + s.mc_access);
    // The contract version belongs to the three POST steps of the chain and must not leak into
    // this request.
    EXPECT_FALSE(profile[0].header("x-xbl-contract-version"));

    auto stored = rig.secrets->get(kProfile);
    // Two layers to check: the read itself can fail, and a read that works can still find no
    // tokens for this profile.
    ASSERT_TRUE(stored.ok() && stored->has_value());
    // What is kept is the Microsoft refresh token together with the game token and its expiry,
    // 86400 s being 86'400'000 ms. Reading the clock only now is exact, because the last sleep
    // came before the final poll and the chain does not sleep.
    EXPECT_EQ(**stored, (MicrosoftTokens{s.msa_refresh, s.mc_access, rig.clock->now_ms() + 86'400'000}));
    EXPECT_EQ(rig.accounts.file.active, kProfile);
    // Opens the file a second time and compares it with the list in memory, which shows the
    // account was really written to disk.
    EXPECT_EQ(accounts_open(rig.dir / "accounts.json")->file, rig.accounts.file);
}

// Checks the prompt made from a device code answer, without any network. An interval of 0 is
// raised to 1, since polling with no pause would flood the endpoint, while 7 passes unchanged.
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
        // A lifetime of 0 is not raised like the interval; it stays 0 and the deadline check ends
        // such a sign-in.
        EXPECT_EQ(p.expires_in, 0u);
        EXPECT_EQ(p.to_json().find("dc\""), std::string::npos);  // the device code stays in the backend
    }
}

// Device code answers that must stop a sign-in before it starts. A refused status becomes an
// account error with the status in its text; a 2xx that cannot be read counts as a network error.
TEST(DeviceCodeSignIn, RefusedOrUnreadableDeviceCodeRequests) {
    struct Case {
        Reply reply;
        std::string code, text;
    };
    std::vector<Case> cases;
    cases.push_back({Reply::status_code(400, R"({"error":"invalid_client"})"), "account",
                     "Microsoft device code request failed (400 Bad Request)"});
    cases.push_back({Reply::ok("<html>maintenance</html>"), "network", ""});
    // A negative lifetime must be rejected while reading: turned into an unsigned number it would
    // become a code that practically never expires.
    cases.push_back({Reply::ok(R"({"user_code":"A","device_code":"B","verification_uri":"C","expires_in":-1,"interval":5})"),
                     "network", ""});
    // A key that appears twice makes the answer unreadable, so neither of the two values is picked
    // silently.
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
        EXPECT_TRUE(rig.slot.in_progress());
        // The slot may be taken only after the device code has arrived. Taken before the request,
        // it would cancel the earlier sign-in even when the new one fails.
        EXPECT_FALSE(earlier.cancel.is_cancelled());
    }
}

// Feeds the polling loop one list of answers per case and checks how it ends, how often it polled,
// how long it waited before each poll and what it logged. The waits are listed before the polls
// they precede, so both counts match in these cases.
TEST(DeviceCodeSignIn, TokenEndpointAnswersWhilePolling) {
    struct Case {
        const char* what;
        std::vector<Reply> replies;
        // For an error only the start of the text is compared, which leaves room for details after
        // it.
        std::string outcome;  // "success" or the error text
        std::size_t polls;
        std::vector<std::chrono::milliseconds> sleeps;
        // How many retry warnings the log must hold. Only failures that are retried count; waiting
        // for the user and slowing down are normal and stay quiet.
        std::size_t warnings;
    };
    Secrets s;
    // Needed only because msa_answer() is a member of the rig; no request goes through this one.
    Rig shape(true);
    const std::string tokens = shape.msa_answer(s);
    std::vector<Case> cases;
    // Each slow_down lengthens all later waits by 5 s, not just the next one: 5 s before the first
    // poll, then 10 s, then 15 s.
    cases.push_back({"two slow_down answers add 10 s",
                     {Reply::status_code(400, R"({"error":"slow_down"})"), Reply::status_code(400, R"({"error":"slow_down"})"),
                      Reply::ok(tokens)},
                     "success", 3, {5s, 10s, 15s}, 0});
    // A server error or an unreadable answer says nothing about the user's decision, so polling
    // goes on at the same interval. The 503 and the text body give one warning each, the pending
    // answer none: four polls, two warnings.
    cases.push_back({"503, non-JSON 2xx and an unreachable-looking answer are retried",
                     {Reply::status_code(503), Reply::ok("not json"), Reply::status_code(400, pending()), Reply::ok(tokens)},
                     "success", 4, {5s, 5s, 5s, 5s}, 2});
    // From here on each case ends at its first poll, because an OAuth error other than the two
    // waiting ones is final.
    cases.push_back({"expired_token", {Reply::status_code(400, R"({"error":"expired_token"})")},
                     "Le code a expiré, recommence la connexion.", 1, {5s}, 0});
    cases.push_back({"authorization_declined", {Reply::status_code(400, R"({"error":"authorization_declined"})")},
                     "Connexion refusée sur la page Microsoft.", 1, {5s}, 0});
    cases.push_back({"another OAuth error", {Reply::status_code(400, R"({"error":"bad_verification_code"})")},
                     "Microsoft: bad_verification_code", 1, {5s}, 0});
    // With different capitals the code is no longer the waiting one, so it is reported as an
    // unknown error instead of being polled again.
    cases.push_back({"error codes compare exactly", {Reply::status_code(400, R"({"error":"Authorization_Pending"})")},
                     "Microsoft: Authorization_Pending", 1, {5s}, 0});
    // A 400 without a readable OAuth error is final too, unlike the unreadable 2xx above, which is
    // retried.
    cases.push_back({"an HTML error page", {Reply::status_code(400, "<html>Bad Request</html>")}, "Microsoft token error: ",
                     1, {5s}, 0});
    for (auto& c : cases) {
        Rig rig(true);
        // Created inside the loop so that warnings of an earlier case are not counted again.
        corv::test::LogCapture logs;
        rig.serve_device_code(s);
        rig.server.on_sequence("POST", "/oauth20_token.srf", c.replies);
        rig.serve_chain(s);
        auto outcome = rig.run(rig.start());
        ASSERT_TRUE(outcome) << c.what;
        if (c.outcome == "success") {
            EXPECT_EQ(outcome->state, LoginOutcome::State::Success) << c.what << ": " << outcome->to_json();
        } else {
            EXPECT_EQ(outcome->state, LoginOutcome::State::Error) << c.what;
            EXPECT_EQ(outcome->code, "account") << c.what;
            EXPECT_TRUE(outcome->message.starts_with("account error: " + c.outcome)) << c.what << ": " << outcome->message;
        }
        EXPECT_EQ(rig.token_polls(), c.polls) << c.what;
        EXPECT_EQ(rig.clock->sleeps(), c.sleeps) << c.what;
        auto warned = logs.matching("Microsoft login poll failed, retrying: ");
        EXPECT_EQ(warned.size(), c.warnings) << c.what;
        // An active account must exist exactly when the sign-in succeeded: the two sides differ if
        // an error left one behind or a success added none.
        EXPECT_FALSE(rig.accounts.file.active.has_value() != (c.outcome == "success")) << c.what;
    }
}

// The deadline is tested before each wait and not after it, so a poll may still happen past the
// end of the code's lifetime.
TEST(DeviceCodeSignIn, DeadlineEndsPolling) {
    Secrets s;
    {
        // A lifetime of 0: the first cycle fails at once, nothing is polled.
        Rig rig(true);
        // The deadline equals the start time, so it counts as reached without the clock moving.
        // Not even the first interval is waited.
        rig.serve_device_code(s, 0, 5);
        auto outcome = rig.run(rig.start());
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->message, "account error: Le code a expiré, recommence la connexion.");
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
        EXPECT_EQ(outcome->code, "account");
        EXPECT_EQ(outcome->message, "account error: Le code a expiré, recommence la connexion.");
        // At 10 s the 12 s are not over, so another 5 s wait begins and ends with the poll at 15
        // s. Only the test before the following wait sees that the time is up.
        EXPECT_EQ(rig.token_polls(), 3u);
    }
    {
        // Lifetimes and intervals beyond the clock's range saturate instead of
        // wrapping into the past: one poll after the (saturated) interval, then
        // the (saturated) deadline.
        Rig rig(true);
        rig.serve_device_code(s, UINT64_MAX, UINT64_MAX);
        // The slow_down asks for 5 s on top of an interval that is already at its maximum, so this
        // addition must not wrap around either.
        rig.server.on("POST", "/oauth20_token.srf", Reply::status_code(400, R"({"error":"slow_down"})"));
        auto outcome = rig.run(rig.start());
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->message, "account error: Le code a expiré, recommence la connexion.");
        EXPECT_EQ(rig.token_polls(), 1u);
        ASSERT_EQ(rig.clock->sleeps().size(), 1u);
        // A wrapped interval could come out short or negative. A wait of more than a year shows
        // that it was capped at the top instead.
        EXPECT_GT(rig.clock->sleeps()[0], std::chrono::hours(24 * 365));
    }
}

// Uses the manual clock to pin the first wait to the millisecond: 4999 ms are not enough, one more
// makes the full 5000 and the poll goes out.
TEST(DeviceCodeSignIn, FirstPollComesOneIntervalAfterTheStart) {
    Rig rig(false);
    Secrets s;
    rig.serve_device_code(s, 900, 5);
    rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
    rig.serve_chain(s);
    auto outcome = rig.run_detached(rig.start());
    // The clock may be moved only once the task is asleep. Moved earlier, the sleep would start
    // from the later time and the sums below would no longer fit.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(4999ms);
    EXPECT_EQ(rig.clock->sleepers(), 1u);  // still waiting: nothing can have been polled
    EXPECT_EQ(rig.token_polls(), 0u);
    rig.clock->advance(1ms);
    // Real time, not the test's clock. The bound only turns a hang into a failure.
    ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(outcome.get()->state, LoginOutcome::State::Success);
    EXPECT_EQ(rig.token_polls(), 1u);
}

// The cancelled sign-in is still the current one in the slot, so it reports "cancelled" to the
// user instead of falling silent as a replaced one does.
TEST(DeviceCodeSignIn, CancellingWhileWaitingSendsCancelledAndPollsNoMore) {
    Rig rig(false);
    Secrets s;
    rig.serve_device_code(s);
    rig.server.on("POST", "/oauth20_token.srf", Reply::status_code(400, pending()));
    auto outcome = rig.run_detached(rig.start());
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    // Wakes the sleeping task through its cancel token. The clock is never advanced in this test,
    // so nothing else could end the wait.
    rig.slot.cancel_login();
    ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(outcome_json(outcome.get()), R"({"state":"cancelled"})");
    // The cancel came before the first interval was over, so only the device code was ever
    // requested.
    EXPECT_EQ(rig.token_polls(), 0u);
    EXPECT_EQ(rig.clock->sleepers(), 0u);  // the wait was withdrawn
    EXPECT_FALSE(rig.slot.in_progress());
    // Cancelling with nothing in progress changes nothing.
    rig.slot.cancel_login();
    EXPECT_FALSE(rig.slot.in_progress());
}

TEST(DeviceCodeSignIn, CancellingWhileAPollIsInFlightLetsItFinishAndWaitsNoMore) {
    Rig rig(false);
    Secrets s;
    rig.serve_device_code(s);
    auto gate = std::make_shared<Gate>();
    // The answer under way is "pending", which normally leads to another wait. That next wait is
    // where the cancellation has to be noticed.
    Reply held = Reply::status_code(400, pending());
    held.hold = gate;
    rig.server.on("POST", "/oauth20_token.srf", held);
    auto outcome = rig.run_detached(rig.start());
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    // Ends the first interval in full, so the first poll goes out and stays held at the gate.
    rig.clock->advance(5s);
    ASSERT_TRUE(rig.server.wait_for_requests(2));  // device code, then the held poll
    // Cancelled while the server has the poll but has not answered it. The request is not broken
    // off; its answer is read once the gate opens.
    rig.slot.cancel_login();
    gate->open();
    ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(outcome_json(outcome.get()), R"({"state":"cancelled"})");
    EXPECT_EQ(rig.token_polls(), 1u);
    // The token was already cancelled when the next wait came: it never began.
    EXPECT_EQ(rig.clock->sleeps(), std::vector<std::chrono::milliseconds>{5s});
    EXPECT_FALSE(rig.slot.in_progress());
}

// Only one sign-in can own the slot. Starting a second cancels the first, which then ends with no
// outcome at all, so the user never sees a "cancelled" that belongs to a sign-in already replaced.
TEST(DeviceCodeSignIn, ANewSignInSilencesTheOldOne) {
    Rig rig(false);
    Secrets s;
    rig.serve_device_code(s);
    rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
    rig.serve_chain(s);

    auto first = rig.start();
    auto first_outcome = rig.run_detached(first);
    // Makes sure the first sign-in is in the middle of its wait when the second takes its place.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));

    auto second = rig.start();
    // Each start gets the next number. By comparing its own with the slot's, a sign-in can tell
    // whether it is still the current one.
    EXPECT_EQ(second.begun.generation, first.begun.generation + 1);
    // The first one ends without the clock being advanced, so it was the replacement that woke it.
    ASSERT_EQ(first_outcome.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(outcome_json(first_outcome.get()), "silence");
    EXPECT_TRUE(first.begun.cancel.is_cancelled());

    auto second_outcome = rig.run_detached(second);
    // The first sign-in's sleep is gone by now, so the one sleeper counted here is the second
    // sign-in.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(5s);
    ASSERT_EQ(second_outcome.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(second_outcome.get()->state, LoginOutcome::State::Success);
    // One poll in total, made by the second; the first was stopped before its interval ended.
    EXPECT_EQ(rig.token_polls(), 1u);
}

// Once the tokens are there, a cancellation no longer interrupts the chain; the chain's result
// decides. If it succeeds the account is kept and success is reported. If it fails, the user sees
// "cancelled" and not the error of a sign-in they had already given up.
TEST(DeviceCodeSignIn, CancellingWhileTheChainRuns) {
    for (bool chain_succeeds : {true, false}) {
        Rig rig(true);
        Secrets s;
        rig.serve_device_code(s);
        rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
        rig.serve_chain(s);
        auto gate = std::make_shared<Gate>();
        Reply held = chain_succeeds ? Reply::ok(xbl_answer(s.xsts_token, {"7391"}))
                                    : Reply::status_code(401, R"({"XErr":2148916233})");
        held.hold = gate;
        // Takes the place of the XSTS answer set by serve_chain(), so this has to come after that
        // call.
        rig.server.on("POST", "/xsts/authorize", held);

        auto outcome = rig.run_detached(rig.start());
        // device code, token, Xbox Live, XSTS (held)
        ASSERT_TRUE(rig.server.wait_for_requests(4));
        // The XSTS request has arrived and its answer is held, so the cancellation surely falls
        // inside the chain.
        rig.slot.cancel_login();
        gate->open();
        ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready);
        auto got = outcome.get();
        ASSERT_TRUE(got);
        if (chain_succeeds) {
            EXPECT_EQ(got->state, LoginOutcome::State::Success);
            EXPECT_EQ(rig.accounts.file.active, kProfile);
        } else {
            EXPECT_EQ(got->to_json(), R"({"state":"cancelled"})");
            // Nothing may be left in the account list by a sign-in that ended as cancelled.
            EXPECT_TRUE(rig.accounts.file.accounts.empty());
        }
    }
}

// The tokens are stored first and the account is added only if that worked. The other way round, a
// locked keyring would leave an account with no tokens behind it.
TEST(DeviceCodeSignIn, AFailedTokenStoreAddsNoAccount) {
    Rig rig(true);
    Secrets s;
    // Works only with the rig's own in-memory store, because memory is null when another store is
    // passed in.
    rig.memory->fail_set(CoreError::keyring("the keyring is locked"));
    rig.serve_device_code(s);
    rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
    rig.serve_chain(s);
    auto outcome = rig.run(rig.start());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->to_json(),
              R"({"state":"error","error":{"code":"keyring_unavailable","message":"keyring unavailable: the keyring is locked"}})");
    EXPECT_TRUE(rig.accounts.file.accounts.empty());
    // The file was never created, so the failed sign-in did not even write an empty list.
    EXPECT_FALSE(fs::exists(rig.dir / "accounts.json"));
}

// ---------------------------------------------------------------------------

TEST(XboxChain, RefusalsAndBadAnswersMapToTheirTexts) {
    // One answer that breaks the chain at the step named by target, with the error it must turn
    // into. The steps before it answer well, so the failure can only come from that step.
    struct Case {
        const char* what;
        std::string target;
        Reply reply;
        std::string code;
        std::string text;  // empty: only the code is checked
    };
    // Taken from the code under test, as only its place in the sentences matters here.
    const std::string domain(xbox_web_domain());
    // The text used whenever an XSTS refusal holds no usable number: an empty or HTML body, a
    // missing XErr, a null or a string. A number that is not in the known list, such as 5, is
    // shown in the message instead.
    const std::string plain = "Xbox Live a refusé la connexion.";
    // Shortens the many XSTS cases below.
    auto xsts = [](int status, std::string body) { return Reply::status_code(status, std::move(body)); };
    std::vector<Case> cases = {
        {"Xbox Live 403", "/user/authenticate", Reply::status_code(403, "{}"), "account",
         "Xbox Live request failed (403 Forbidden)"},
        {"Xbox Live status without a phrase", "/user/authenticate", Reply::status_code(599), "account",
         "Xbox Live request failed (599 <unknown status code>)"},
        {"Xbox Live unreadable 2xx", "/user/authenticate", Reply::ok("<html/>"), "network", ""},
        {"Xbox Live answer without DisplayClaims", "/user/authenticate", Reply::ok(R"({"Token":"t"})"), "network", ""},
        {"banned", "/xsts/authorize", xsts(401, R"({"XErr":2148916227})"), "account", "Ce compte a été banni de Xbox Live."},
        {"no Xbox profile", "/xsts/authorize", xsts(401, R"({"Identity":"0","XErr":2148916233,"Message":""})"), "account",
         "Ce compte Microsoft n'a pas de profil Xbox. Crée-en un sur " + domain + " puis réessaie."},
        {"country", "/xsts/authorize", xsts(401, R"({"XErr":2148916235})"), "account",
         "Xbox Live n'est pas disponible dans le pays de ce compte."},
        {"age check 36", "/xsts/authorize", xsts(401, R"({"XErr":2148916236})"), "account",
         "Ce compte doit d'abord passer la vérification d'âge sur " + domain + "."},
        {"age check 37", "/xsts/authorize", xsts(401, R"({"XErr":2148916237})"), "account",
         "Ce compte doit d'abord passer la vérification d'âge sur " + domain + "."},
        {"child", "/xsts/authorize", xsts(401, R"({"XErr":2148916238})"), "account",
         "Ce compte est un compte enfant : il doit être ajouté à une famille Microsoft par un adulte."},
        {"other number", "/xsts/authorize", xsts(401, R"({"XErr":5})"), "account", "Xbox Live a refusé la connexion (code 5)."},
        {"empty body", "/xsts/authorize", xsts(401, ""), "account", plain},
        {"HTML body", "/xsts/authorize", xsts(500, "<html>oops</html>"), "account", plain},
        {"XErr null", "/xsts/authorize", xsts(401, R"({"XErr":null})"), "account", plain},
        {"XErr as a string", "/xsts/authorize", xsts(401, R"({"XErr":"2148916233"})"), "account", plain},
        {"no XErr", "/xsts/authorize", xsts(403, R"({"Message":"no"})"), "account", plain},
        {"empty xui", "/xsts/authorize", Reply::ok(R"({"Token":"t","DisplayClaims":{"xui":[]}})"), "account",
         "XSTS response without user hash"},
        {"game login 429", "/authentication/login_with_xbox", Reply::status_code(429), "account",
         "Minecraft services request failed (429 Too Many Requests)"},
        {"game login negative expiry", "/authentication/login_with_xbox",
         Reply::ok(R"({"access_token":"a","expires_in":-5})"), "network", ""},
        {"game login fractional expiry", "/authentication/login_with_xbox",
         Reply::ok(R"({"access_token":"a","expires_in":1.5})"), "network", ""},
        {"no game profile", "/minecraft/profile", Reply::status_code(404, R"({"error":"NOT_FOUND"})"), "account",
         "Aucun profil Minecraft Java sur ce compte Microsoft."},
        {"profile 500", "/minecraft/profile", Reply::status_code(500), "account",
         "Minecraft profile request failed (500 Internal Server Error)"},
        {"profile id of 31 digits", "/minecraft/profile", Reply::ok(R"({"id":"2a9b6c1e4f3d4e8a9b7c6d5e4f3a2b1","name":"A"})"),
         "invalid_data", "profile uuid: invalid length: expected 32 or 36 characters, found 31"},
        {"profile id in braces", "/minecraft/profile",
         Reply::ok(R"({"id":"{2a9b6c1e-4f3d-4e8a-9b7c-6d5e4f3a2b1c}","name":"A"})"), "invalid_data", ""},
        {"profile without a name", "/minecraft/profile", Reply::ok(R"({"id":"2a9b6c1e4f3d4e8a9b7c6d5e4f3a2b1c"})"), "network",
         ""},
    };
    Secrets s;
    for (auto& c : cases) {
        Rig rig(true);
        rig.serve_chain(s);
        // Overrides one step of the good chain set up just before. Only the profile is read with
        // GET; a wrong method here would leave the good answer in place.
        rig.server.on(c.target == "/minecraft/profile" ? "GET" : "POST", c.target, c.reply);
        // Calls the chain directly with a Microsoft token made up on the spot, so no device code,
        // polling or slot is involved.
        auto result = rig.runtime.block_on(sign_in_with_xbox(*rig.client, MsaToken{"access", "refresh"}));
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error().code(), c.code) << c.what << ": " << result.error().message();
        if (!c.text.empty()) {
            EXPECT_EQ(result.error().text(), c.text) << c.what;
        }
        // The chain stops at its first failure.
        EXPECT_EQ(rig.server.requests().back().target, c.target) << c.what;
    }
}

// The missing refresh token is noticed before the first request. Signing in without one would give
// a session that could never be renewed.
TEST(XboxChain, NoRefreshTokenSendsNothing) {
    Rig rig(true);
    Secrets s;
    rig.serve_chain(s);
    auto result = rig.runtime.block_on(sign_in_with_xbox(*rig.client, MsaToken{"access", std::nullopt}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "account error: Microsoft did not return a refresh token");
    EXPECT_TRUE(rig.server.requests().empty());
}

// The profile id is accepted with or without dashes and in either case of letters, and gives the
// same UUID. The expiry is turned from seconds into a point in milliseconds, where neither the
// multiplication nor the addition may wrap.
TEST(XboxChain, ProfileIdFormsAndExpiry) {
    Secrets s;
    struct Case {
        std::string id;
        std::uint64_t expires_in;
        // The 0 is a marker, not an expiry: the sum depends on the clock of a rig that does not
        // exist yet, so it is worked out at the check.
        std::uint64_t expected_expiry;  // 0: now + expires_in seconds
    };
    // The last case is the smallest number of seconds whose milliseconds no longer fit: UINT64_MAX
    // / 1000 is 18446744073709551, and one more times 1000 is 385 above the maximum. It must stop
    // at UINT64_MAX like the far larger value before it.
    for (const auto& c : std::vector<Case>{{kProfileHex, 86400, 0},
                                           {"2A9B6C1E-4F3D-4E8A-9B7C-6D5E4F3A2B1C", 0, 0},
                                           {"2a9b6c1e-4f3d-4e8a-9b7c-6d5e4f3a2b1c", UINT64_MAX, UINT64_MAX},
                                           {kProfileHex, UINT64_MAX / 1000 + 1, UINT64_MAX}}) {
        Rig rig(true);
        rig.serve_chain(s, c.id, c.expires_in);
        auto result = rig.runtime.block_on(sign_in_with_xbox(*rig.client, MsaToken{"access", "refresh"}));
        ASSERT_TRUE(result.ok()) << c.id << ": " << result.error().message();
        EXPECT_EQ(result->profile_id, kProfile);
        EXPECT_EQ(result->profile_name, "Alex");
        EXPECT_EQ(result->refresh_token, "refresh");
        EXPECT_EQ(result->mc_access_token, s.mc_access);
        EXPECT_EQ(result->mc_expires_at_ms, c.expected_expiry ? c.expected_expiry : rig.clock->now_ms() + c.expires_in * 1000);
    }
}

// ---------------------------------------------------------------------------

TEST(SessionRefresh, FreshTokensAreReturnedAsStored) {
    // Offsets from the clock's present time, with the limit between the first two: at exactly ten
    // minutes left the token is renewed, and one millisecond more still counts as fresh.
    struct Case {
        std::int64_t expires_after_now_ms;
        bool refreshed;
    };
    Secrets s;
    for (const auto& c : std::vector<Case>{{600'000, true}, {600'001, false}, {-1, true}, {86'400'000, false}}) {
        Rig rig(true);
        rig.serve_chain(s);
        rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
        // Read once and used for both the stored and the expected expiry. A refresh does not
        // sleep, so the clock still shows this time at the end.
        const auto now = rig.clock->now_ms();
        const MicrosoftTokens before{"stored-refresh", "stored-access", now + c.expires_after_now_ms};
        ASSERT_TRUE(rig.secrets->set(kProfile, before).ok());
        auto token = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
        ASSERT_TRUE(token.ok()) << token.error().message();
        EXPECT_EQ(*token, c.refreshed ? s.mc_access : "stored-access") << c.expires_after_now_ms;
        // A fresh token has to come back without touching the token endpoint at all.
        EXPECT_EQ(rig.token_polls(), c.refreshed ? 1u : 0u);
        auto after = **rig.secrets->get(kProfile);
        // All three fields change together. Had the old refresh token stayed beside the new access
        // token, the next refresh would send an outdated one.
        if (c.refreshed) EXPECT_EQ(after, (MicrosoftTokens{s.msa_refresh, s.mc_access, now + 86'400'000}));
        else EXPECT_EQ(after, before);
    }
}

TEST(SessionRefresh, RefreshRequestAndRefreshTokenRotation) {
    Secrets s;
    // The second round answers with a null refresh token. That does not mean the session is over,
    // so the stored token has to be carried over into the new entry.
    for (bool sends_new_refresh : {true, false}) {
        Rig rig(true);
        rig.serve_chain(s);
        rig.server.on("POST", "/oauth20_token.srf",
                      Reply::ok(sends_new_refresh ? rig.msa_answer(s)
                                                  : fmt::format(R"({{"access_token":"{}","refresh_token":null}})", s.msa_access)));
        // Expiry 0 makes the refresh due at once. The three special characters in the token show
        // whether the client encodes it for the form body.
        ASSERT_TRUE(rig.secrets->set(kProfile, {"old+refresh/=", "old", 0}).ok());
        auto token = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
        ASSERT_TRUE(token.ok()) << token.error().message();
        EXPECT_EQ((**rig.secrets->get(kProfile)).refresh_token, sends_new_refresh ? s.msa_refresh : "old+refresh/=");

        auto refresh = requests_to(rig.server, "/oauth20_token.srf");
        ASSERT_EQ(refresh.size(), 1u);
        // Unlike a poll, the refresh sends the scope again. A + left unencoded would reach the
        // server as a space and spoil the token.
        EXPECT_EQ(refresh[0].body, form({{"client_id", std::string(microsoft_client_id())},
                                         {"scope", encoded_scope()},
                                         {"grant_type", "refresh_token"},
                                         {"refresh_token", "old%2Brefresh%2F%3D"}}));
        EXPECT_EQ(refresh[0].header("content-type"), "application/x-www-form-urlencoded");
        // A refreshed Microsoft token is not enough by itself: the Xbox chain has to run again to
        // get a new game token.
        EXPECT_EQ(requests_to(rig.server, "/user/authenticate").size(), 1u);
    }
}

// A failure at the first step, in the middle or at the very last one must leave the old entry as
// it was, so that a passing outage does not cost the user the session. That rules out storing the
// new refresh token before the profile has been checked.
TEST(SessionRefresh, FailuresLeaveTheStoredTokensAlone) {
    struct Case {
        const char* what;
        std::string target;
        Reply reply;
        std::string code;
        std::string message;  // empty: only the code
    };
    Secrets s;
    // Only a 400 with invalid_grant means the session is over. In the last case everything answers
    // well but names another profile, and its tokens must not be stored under this one.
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
        rig.server.on(c.target == "/minecraft/profile" ? "GET" : "POST", c.target, c.reply);
        // The expiry of 0 sends each case into a refresh; a fresh token would be returned before
        // any of the failures could show.
        const MicrosoftTokens before{"stored-refresh", "stored-access", 0};
        ASSERT_TRUE(rig.secrets->set(kProfile, before).ok());
        auto token = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
        ASSERT_FALSE(token.ok()) << c.what;
        EXPECT_EQ(token.error().code(), c.code) << c.what << ": " << token.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(token.error().message(), c.message) << c.what;
        }
        if (c.target == "/oauth20_token.srf") {
            EXPECT_EQ(rig.token_polls(), 1u) << c.what;
            // With no new Microsoft token there is nothing to start the Xbox chain with.
            EXPECT_EQ(requests_to(rig.server, "/user/authenticate").size(), 0u) << c.what;
        }
        // Matches the two 400 answers other than invalid_grant, the 401 and the 503. Their codes
        // differ, invalid_data or network, yet all four must still carry the status they came
        // from.
        if (c.reply.status >= 400 && c.target == "/oauth20_token.srf" && c.code != "account") {
            EXPECT_TRUE(token.error().is(CoreError::Kind::HttpStatus)) << c.what;
            EXPECT_EQ(token.error().status(), c.reply.status) << c.what;
        }
        EXPECT_EQ(**rig.secrets->get(kProfile), before) << c.what;
    }
}

// With nothing stored there is no refresh token to send, so the check fails before any request and
// asks the user to reconnect.
TEST(SessionRefresh, NoStoredTokensSendsNothing) {
    Rig rig(true);
    auto token = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(), "account error: Session Microsoft introuvable, reconnecte ce compte.");
    EXPECT_TRUE(rig.server.requests().empty());
}

// The lock has to cover the reading of the stored tokens as well as the refresh. Otherwise both
// checks would see the expired entry and send the same refresh token twice.
TEST(SessionRefresh, TwoConcurrentChecksMakeOneRefresh) {
    Rig rig(true);
    Secrets s;
    rig.serve_chain(s);
    auto gate = std::make_shared<Gate>();
    Reply held = Reply::ok(rig.msa_answer(s));
    // Holds the first refresh open for as long as the test needs to see the second check queue up.
    held.hold = gate;
    rig.server.on("POST", "/oauth20_token.srf", held);
    ASSERT_TRUE(rig.secrets->set(kProfile, {"stored-refresh", "stored-access", 0}).ok());

    std::vector<std::future<corv::Result<std::string>>> results;
    for (int i = 0; i < 2; ++i) {
        auto promise = std::make_shared<std::promise<corv::Result<std::string>>>();
        results.push_back(promise->get_future());
        rig.runtime.spawn(
            [](MicrosoftSession session, std::shared_ptr<std::promise<corv::Result<std::string>>> p) -> Task<void> {
                p->set_value(co_await ensure_microsoft_session(session, kProfile));
            }(rig.session(), promise),
            "session check");
    }
    // One check is in the refresh request; the other waits for the lock.
    ASSERT_TRUE(rig.server.wait_for_requests(1));
    // The lock offers no way to wait for a waiter here, so the test looks every millisecond and
    // gives up after the guard time. The check after the loop tells the two endings apart.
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
    // Both checks returned the new token but only one request was made, so the second took what
    // the first had stored.
    EXPECT_EQ(rig.token_polls(), 1u);
}

TEST(SessionRefresh, ThroughTheCoreContext) {
    Rig rig(true);
    Secrets s;
    rig.serve_chain(s);
    rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
    ASSERT_TRUE(rig.secrets->set(kProfile, {"stored-refresh", "stored-access", 0}).ok());
    corv::LauncherEndpoints endpoints;
    // Only the Microsoft addresses are pointed at the fake server; the launcher's other endpoints
    // keep their defaults.
    endpoints.microsoft = rig.client->endpoints;
    // Gets the rig's store, so the tokens set above are the ones its session finds.
    auto launcher = *corv::launcher_new(rig.dir.path(), rig.secrets, endpoints);
    auto token = rig.runtime.block_on(ensure_microsoft_session(launcher->microsoft_session(), kProfile));
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(*token, s.mc_access);
    EXPECT_FALSE(launcher->session_refresh_lock.is_locked());
    // Fresh now: the stored token comes back without a request.
    EXPECT_EQ(*rig.runtime.block_on(ensure_microsoft_session(launcher->microsoft_session(), kProfile)), s.mc_access);
    EXPECT_EQ(rig.token_polls(), 1u);
}

// ---------------------------------------------------------------------------

std::vector<fs::path> files_under(const fs::path& dir) {
    // Goes through the whole tree below dir and lists regular files only, since directories have
    // no bytes to search.
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

// Through the real secrets store under a gnome-keyring daemon: the sign-in
// stores the tokens encrypted, a later refresh replaces them, and no token,
// code or secret reaches a log line, an outcome, an error or a plain file.
TEST(SignInSecrets, TokensGoOnlyToTheEncryptedStore) {
    corv::test::KeyringFixture session;
    // Unlocked, so the store can use its key without a password prompt, which nobody could answer
    // in a test.
    session.start_keyring(corv::test::KeyringMode::unlocked);
    const fs::path data = session.data_dir();
    auto store = open_secret_store(data);
    ASSERT_TRUE(store.ok()) << store.error().message();

    // Started before the sign-in so that no line from it escapes the search at the end.
    corv::test::LogCapture logs;
    // Uses the encrypted store and the searched directory in place of the rig's own, which puts
    // accounts.json under the tree that is scanned.
    Rig rig(true, *store, data);
    Secrets s;
    rig.serve_device_code(s);
    // Retried failures and a warning on the way, so the log has lines to search.
    rig.server.on_sequence("POST", "/oauth20_token.srf",
                           {Reply::status_code(503), Reply::ok("{\"access_token\": 12}"),
                            Reply::status_code(400, pending()), Reply::ok(rig.msa_answer(s))});
    rig.serve_chain(s);
    auto started = rig.start();
    // Collects the texts that may leave the backend: the prompt, the outcome and the errors. They
    // are searched together with the log.
    std::vector<std::string> visible = {started.prompt.to_json()};
    auto outcome = rig.run(started);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->state, LoginOutcome::State::Success) << outcome->to_json();
    visible.push_back(outcome->to_json());

    // Stored through the keyring-keyed file, readable by a fresh store.
    auto reopened = open_secret_store(data);
    // A second store opened on the same directory has nothing in memory from the first, so what it
    // returns must have come from disk.
    ASSERT_TRUE(reopened.ok());
    auto stored = (*reopened)->get(kProfile);
    ASSERT_TRUE(stored.ok() && stored->has_value()) << (stored.ok() ? "none" : stored.error().message());
    EXPECT_EQ((**stored).refresh_token, s.msa_refresh);
    EXPECT_EQ((**stored).mc_access_token, s.mc_access);

    // A refresh with new distinctive values, and refusals whose errors are searched too.
    Secrets later{"unused", "MSAACCESS2-p5Qs1a", "MSAREFRESH2-z6Yv8c", "XBLUSER2-n1Ug4i", "XSTSTOKEN2-r3Ho7k",
                  "MCACCESS2-f8Ex2m"};
    rig.serve_chain(later);
    // Replaces the used-up sequence of the sign-in with one steady answer.
    rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(later)));
    // Two days are well past the one-day life of the stored game token, so the next check has to
    // refresh.
    rig.clock->advance(std::chrono::hours(48));
    auto renewed = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
    ASSERT_TRUE(renewed.ok()) << renewed.error().message();
    EXPECT_EQ(*renewed, later.mc_access);
    // Read through the store opened before the refresh, which must see what the rig's store has
    // written since.
    EXPECT_EQ((**(*reopened)->get(kProfile)).refresh_token, later.msa_refresh);

    // The renewed token lives a day as well, so it has to be aged again before a third check will
    // send anything.
    rig.clock->advance(std::chrono::hours(48));
    rig.server.on("POST", "/oauth20_token.srf", Reply::status_code(400, R"({"error":"invalid_grant"})"));
    auto refused = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
    ASSERT_FALSE(refused.ok());
    visible.push_back(refused.error().message());
    // The debug form may hold more detail than the message, such as the request behind the error,
    // so it is searched too.
    visible.push_back(refused.error().debug());

    // Without this the search would also pass on an empty log and prove nothing.
    EXPECT_FALSE(logs.all().empty());
    auto secrets = s.all();
    // Leaves out the placeholder for the device code that the refresh never needs. It is an
    // ordinary word that could turn up in a file or log line by chance.
    for (const auto& v : later.all())
        if (v != "unused") secrets.push_back(v);
    for (const auto& secret : secrets) {
        for (const auto& line : logs.all()) EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        for (const auto& text : visible) EXPECT_EQ(text.find(secret), std::string::npos) << text;
        // Covers everything under the session's root and not just the data directory, so temporary
        // files left behind by a write would be found too.
        for (const auto& file : files_under(session.root())) {
            // secrets.bin holds them, sealed; the keyring daemon's own files hold only the data key.
            const std::string bytes = corv::test::read_file(file);
            // Looks for the plain bytes of each value. Finding one would mean it was written
            // without encryption.
            EXPECT_EQ(bytes.find(secret), std::string::npos) << file << " holds " << secret;
        }
    }
    // Shows that both files were there to be searched; if nothing had been written, the search
    // above would have passed for the wrong reason.
    EXPECT_TRUE(fs::exists(data / "secrets.bin"));
    EXPECT_TRUE(fs::exists(data / "accounts.json"));
}

}  // namespace
