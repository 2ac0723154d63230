// The whole Microsoft sign-in against loopback fakes of the six endpoints
// (device code, token, Xbox Live, XSTS, game login, profile): the exact
// requests, the cancellation and replacement of a sign-in under way, the
// account and tokens it stores, and tokens kept out of logs and plain files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "tests/support/keyring_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/microsoft_rig.hpp"

namespace fs = std::filesystem;

namespace {

using namespace corv::test::signin;

// One run passes through every endpoint, with two polls that bring no tokens before the one that
// does. Request bodies are compared as whole strings, so a changed field order, an extra field or
// another encoding fails as well.
TEST(DeviceCodeSignIn, FullSignInSendsExactlyTheseRequestsAndStoresAccountAndTokens) {
    Rig rig(true);
    Secrets s;
    rig.serve_device_code(s);
    rig.server.on_sequence("POST", "/oauth20_token.srf",
                           {Reply::status_code(400, pending()),
                            Reply::status_code(400, R"({"error":"slow_down"})"), Reply::ok(rig.msa_answer(s))});
    rig.serve_chain(s);

    auto started = rig.start();
    // The prompt has exactly these four fields; the device code and the polling interval are not
    // handed out.
    EXPECT_EQ(corv::json::to_compact(started.prompt),
              R"({"userCode":"ABCD-EFGH","verificationUri":"https://www.microsoft.com/link",)"
              R"("directUri":"https://www.microsoft.com/link?otc=ABCD-EFGH","expiresInSecs":900})");
    // The start alone occupies the slot, before the first poll. The slot is released when the
    // outcome is known, with no separate call.
    EXPECT_TRUE(rig.slot.in_progress());
    auto outcome = rig.run(started);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(corv::json::to_compact(*outcome), std::string(R"({"state":"success","account":{"kind":"microsoft","username":"Alex","uuid":")") +
                                      kProfile.to_string() + "\"}}");
    EXPECT_FALSE(rig.slot.in_progress());

    // Waits: one interval before the first poll, the same after "pending", 5 s more after "slow_down".
    EXPECT_EQ(rig.clock->sleeps(), (std::vector<std::chrono::milliseconds>{5s, 5s, 10s}));

    const std::string client_id(microsoft_client_id());
    auto device = requests_to(rig.server, "/oauth20_connect.srf");
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].body, form({{"client_id", client_id}, {"scope", encoded_scope()}, {"response_type", "device_code"}}));
    EXPECT_EQ(device[0].header("content-type"), "application/x-www-form-urlencoded");

    auto polls = requests_to(rig.server, "/oauth20_token.srf");
    ASSERT_EQ(polls.size(), 3u);
    // The same request is repeated each time: slow_down changes the wait before a poll, not what
    // the poll sends.
    for (const auto& p : polls) {
        EXPECT_EQ(p.body, form({{"client_id", client_id}, {"grant_type", "device_code"}, {"device_code", s.device_code}}));
        EXPECT_EQ(p.header("content-type"), "application/x-www-form-urlencoded");
    }

    auto xbl = requests_to(rig.server, "/user/authenticate");
    ASSERT_EQ(xbl.size(), 1u);
    // Doubled braces are fmt's way of writing one literal brace. The access token goes into the
    // ticket behind "t=".
    EXPECT_EQ(xbl[0].body, fmt::format(R"({{"Properties":{{"AuthMethod":"RPS","RpsTicket":"t={}","SiteName":"{}"}},)"
                                       R"("RelyingParty":"{}","TokenType":"JWT"}})",
                                       s.msa_access, xbox_user_auth_host(), xbox_relying_party()));
    // The body above takes this value from the same function as the code under test, so a wrong
    // constant would pass there. Comparing it with a literal pins it down; the XSTS relying party
    // below is checked likewise.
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
    EXPECT_EQ(profile[0].header("authorization"), "Bearer " + s.mc_access);
    // The contract version goes with the three POST steps before this one; the profile request
    // carries the bearer token instead.
    EXPECT_FALSE(profile[0].header("x-xbl-contract-version"));

    auto stored = rig.secrets->get(kProfile);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    // The refresh token comes from the token endpoint and the access token from the game login, so
    // one entry joins the first and a late step of the chain. Its lifetime of 86400 s is stored as
    // an absolute time, 86400000 ms from now.
    EXPECT_EQ(**stored, (MicrosoftTokens{s.msa_refresh, s.mc_access, rig.clock->now_ms() + 86'400'000}));
    EXPECT_EQ(rig.accounts.file.active, kProfile);
    // Opened again from disk, the file has to match the list in memory, so the account was really
    // written.
    EXPECT_EQ(accounts_open(rig.dir / "accounts.json")->file, rig.accounts.file);
}

TEST(DeviceCodeSignIn, CancellingWhileWaitingSendsCancelledAndPollsNoMore) {
    Rig rig(false);
    Secrets s;
    rig.serve_device_code(s);
    rig.server.on("POST", "/oauth20_token.srf", Reply::status_code(400, pending()));
    auto outcome = rig.run_detached(rig.start());
    // The cancel has to meet a loop that is already waiting. Without this line it could come
    // before the wait and test a different path.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.slot.cancel_login();
    ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready);
    // A cancel by the player is reported as an outcome of its own, unlike a sign-in replaced by a
    // newer one, which reports nothing.
    EXPECT_EQ(outcome_json(outcome.get()), R"({"state":"cancelled"})");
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
    // The gate is shared between the test and the held reply: the server answers the poll just
    // after the test opens it.
    auto gate = std::make_shared<Gate>();
    Reply held = Reply::status_code(400, pending());
    held.hold = gate;
    rig.server.on("POST", "/oauth20_token.srf", held);
    auto outcome = rig.run_detached(rig.start());
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(5s);
    ASSERT_TRUE(rig.server.wait_for_requests(2));  // device code, then the held poll
    rig.slot.cancel_login();
    // Opened after the cancel on purpose. The other way round, the answer could be handled first
    // and a new wait begin before the cancel arrived.
    gate->open();
    ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(outcome_json(outcome.get()), R"({"state":"cancelled"})");
    // The poll under way is not cut off. Its "pending" answer is read, and the cancel takes effect
    // at the next wait.
    EXPECT_EQ(rig.token_polls(), 1u);
    // The token was already cancelled when the next wait came: it never began.
    EXPECT_EQ(rig.clock->sleeps(), std::vector<std::chrono::milliseconds>{5s});
    EXPECT_FALSE(rig.slot.in_progress());
}

// The slot holds one sign-in at a time, and starting another cancels the one before. The old one
// ends without an outcome, so whoever watches the new sign-in does not receive a stray
// "cancelled".
TEST(DeviceCodeSignIn, ANewSignInSilencesTheOldOne) {
    Rig rig(false);
    Secrets s;
    rig.serve_device_code(s);
    rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
    rig.serve_chain(s);

    auto first = rig.start();
    auto first_outcome = rig.run_detached(first);
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));

    auto second = rig.start();
    // Each start takes the next generation number, by which a sign-in can tell that it has been
    // replaced.
    EXPECT_EQ(second.begun.generation, first.begun.generation + 1);
    // The first sign-in has to be over before the second one runs, so that the sleeper awaited
    // below can be no other than the second.
    ASSERT_EQ(first_outcome.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(outcome_json(first_outcome.get()), "silence");
    EXPECT_TRUE(first.begun.cancel.is_cancelled());

    auto second_outcome = rig.run_detached(second);
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(5s);
    ASSERT_EQ(second_outcome.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(second_outcome.get()->state, LoginOutcome::State::Success);
    // The replaced sign-in was still waiting for its first poll, so this one belongs to the
    // second.
    EXPECT_EQ(rig.token_polls(), 1u);
}

// Once the tokens have arrived, a cancel no longer stops the chain. If the chain succeeds, the
// account is stored and the success is reported. If it fails, the outcome is "cancelled" and the
// error is not shown, as the player had already given up.
TEST(DeviceCodeSignIn, CancellingWhileTheChainRuns) {
    for (bool chain_succeeds : {true, false}) {
        Rig rig(true);
        Secrets s;
        rig.serve_device_code(s);
        rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
        rig.serve_chain(s);
        auto gate = std::make_shared<Gate>();
        // Both variants are held at the same step and differ just in the answer that is let
        // through afterwards.
        Reply held = chain_succeeds ? Reply::ok(xbl_answer(s.xsts_token, {"7391"}))
                                    : Reply::status_code(401, R"({"XErr":2148916233})");
        held.hold = gate;
        // Registered after serve_chain, so that the held answer replaces the ordinary XSTS one.
        rig.server.on("POST", "/xsts/authorize", held);

        auto outcome = rig.run_detached(rig.start());
        // device code, token, Xbox Live, XSTS (held)
        ASSERT_TRUE(rig.server.wait_for_requests(4));
        // XSTS has the request but has not answered, so the cancel falls in the middle of the
        // chain.
        rig.slot.cancel_login();
        gate->open();
        ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready);
        auto got = outcome.get();
        ASSERT_TRUE(got);
        if (chain_succeeds) {
            EXPECT_EQ(got->state, LoginOutcome::State::Success);
            EXPECT_EQ(rig.accounts.file.active, kProfile);
        } else {
            EXPECT_EQ(corv::json::to_compact(*got), R"({"state":"cancelled"})");
            EXPECT_TRUE(rig.accounts.file.accounts.empty());
        }
    }
}

// Tokens are stored before the account is added. In that order a failing keyring leaves nothing
// behind, whereas the other order could list an account that has no tokens.
TEST(DeviceCodeSignIn, AFailedTokenStoreAddsNoAccount) {
    Rig rig(true);
    Secrets s;
    rig.memory->fail_set(CoreError::keyring("the keyring is locked"));
    rig.serve_device_code(s);
    rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(s)));
    rig.serve_chain(s);
    auto outcome = rig.run(rig.start());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(corv::json::to_compact(*outcome),
              R"({"state":"error","error":{"code":"keyring_unavailable","message":"keyring unavailable: the keyring is locked"}})");
    EXPECT_TRUE(rig.accounts.file.accounts.empty());
    // The accounts file is not even created, so the failure leaves no empty list on disk either.
    EXPECT_FALSE(fs::exists(rig.dir / "accounts.json"));
}

std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> out;
    // Walks through subdirectories as well and keeps regular files alone, since the caller reads
    // each path as a file.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

// Through the real secrets store under a gnome-keyring daemon: the sign-in
// stores the tokens encrypted, a later refresh replaces them, and no token,
// code or secret reaches a log line, an outcome, an error or a plain file.
TEST(SignInSecrets, TokensGoOnlyToTheEncryptedStore) {
    corv::test::KeyringFixture session;
    session.start_keyring(corv::test::KeyringMode::unlocked);
    const fs::path data = session.data_root();
    auto store = open_secret_store(data);
    ASSERT_TRUE(store.ok()) << store.error().message();

    corv::test::LogCapture logs;
    // This rig works on the real store and keeps its account list in the same data directory, so
    // both files fall under the search at the end.
    Rig rig(true, *store, data);
    Secrets s;
    rig.serve_device_code(s);
    // Retried failures and a warning on the way, so the log has lines to search.
    rig.server.on_sequence("POST", "/oauth20_token.srf",
                           {Reply::status_code(503), Reply::ok("{\"access_token\": 12}"),
                            Reply::status_code(400, pending()), Reply::ok(rig.msa_answer(s))});
    rig.serve_chain(s);
    auto started = rig.start();
    // Collects the texts that leave the sign-in, such as prompt, outcomes and errors, to be
    // searched together with the log.
    std::vector<std::string> visible = {corv::json::to_compact(started.prompt)};
    auto outcome = rig.run(started);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->state, LoginOutcome::State::Success) << corv::json::to_compact(*outcome);
    visible.push_back(corv::json::to_compact(*outcome));

    // Stored through the keyring-keyed file, readable by a fresh store.
    auto reopened = open_secret_store(data);
    ASSERT_TRUE(reopened.ok());
    auto stored = (*reopened)->get(kProfile);
    ASSERT_TRUE(stored.ok() && stored->has_value()) << (stored.ok() ? "none" : stored.error().message());
    EXPECT_EQ((**stored).refresh_token, s.msa_refresh);
    EXPECT_EQ((**stored).mc_access_token, s.mc_access);

    // A refresh with new distinctive values, and refusals whose errors are searched too.
    Secrets later{"unused", "MSAACCESS2-p5Qs1a", "MSAREFRESH2-z6Yv8c", "XBLUSER2-n1Ug4i", "XSTSTOKEN2-r3Ho7k",
                  "MCACCESS2-f8Ex2m"};
    // Answers registered again replace the earlier ones, so the refresh runs through the same
    // chain with values that can be told apart from the first set.
    rig.serve_chain(later);
    rig.server.on("POST", "/oauth20_token.srf", Reply::ok(rig.msa_answer(later)));
    // The stored game token lives 24 hours. After 48 it has expired, so the session has to be
    // renewed and the stored token cannot simply be returned.
    rig.clock->advance(std::chrono::hours(48));
    auto renewed = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
    ASSERT_TRUE(renewed.ok()) << renewed.error().message();
    EXPECT_EQ(*renewed, later.mc_access);
    // The refresh was written through the first store and is read through the second, so a store
    // that kept its earlier reading would fail here.
    EXPECT_EQ((**(*reopened)->get(kProfile)).refresh_token, later.msa_refresh);

    // The renewed token has run out by now as well. Without this step the session would still be
    // valid and the refusal below would not be reached.
    rig.clock->advance(std::chrono::hours(48));
    rig.server.on("POST", "/oauth20_token.srf", Reply::status_code(400, R"({"error":"invalid_grant"})"));
    auto refused = rig.runtime.block_on(ensure_microsoft_session(rig.session(), kProfile));
    ASSERT_FALSE(refused.ok());
    visible.push_back(refused.error().message());
    // The debug form is searched too, because it may hold more detail than the message.
    visible.push_back(refused.error().debug());

    // With an empty log the search below would pass without having looked at anything.
    EXPECT_FALSE(logs.all().empty());
    auto secrets = s.all();
    // The first value of the second set takes no part in a refresh. It is an ordinary word that
    // could turn up in unrelated text, so it is left out.
    for (const auto& v : later.all())
        if (v != "unused") secrets.push_back(v);
    for (const auto& secret : secrets) {
        for (const auto& line : logs.all()) EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        for (const auto& text : visible) EXPECT_EQ(text.find(secret), std::string::npos) << text;
        // The walk starts at the root of the session and not at the data directory, so the keyring
        // daemon's own files are read as well.
        for (const auto& file : files_under(session.root())) {
            // secrets.bin holds them, sealed; the keyring daemon's own files hold only the data key.
            const std::string bytes = corv::test::read_file(file);
            EXPECT_EQ(bytes.find(secret), std::string::npos) << file << " holds " << secret;
        }
    }
    // Both files have to exist, or the search would have proved nothing about them.
    EXPECT_TRUE(fs::exists(data / "secrets.bin"));
    EXPECT_TRUE(fs::exists(data / "accounts.json"));
}

}  // namespace
