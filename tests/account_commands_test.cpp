// The account command bodies on a whole command layer (fake desktop, real
// application state and runtime): their replies and files, and the
// Microsoft sign-in's `corv://ms-login`, sent at most once per sign-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/account_commands.hpp"
#include "app/commands/events.hpp"
#include "core/accounts/accounts.hpp"
#include "core/accounts/secrets.hpp"
#include "core/net/http_client.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/keyring_fixture.hpp"
#include "tests/support/manual_clock.hpp"

namespace fs = std::filesystem;
using namespace corv::app;
using corv::Uuid;
using corv::accounts::offline_uuid;
using corv::test::AppFixture;
using corv::test::FakeServer;
using corv::test::Reply;

namespace {

// The fixture's record of a reply, not the command layer's answer type.
using corv::test::Answer;

constexpr auto kGuard = std::chrono::seconds(60);

// An answer as the bridge sends it.
template <class T>
CommandResult answered(const corv::app::Answer<T>& answer) {
    return answer;
}

template <class T>
CommandResult run(AppFixture& f, corv::Task<corv::app::Answer<T>> task) {
    return f.runtime.block_on(std::move(task));
}

std::string account_text(const char* kind, const std::string& name, const Uuid& uuid) {
    return fmt::format(R"({{"kind":"{}","username":"{}","uuid":"{}"}})", kind, name, uuid.to_string());
}

TEST(AccountCommands, AddSelectListAndRefuse) {
    AppFixture f;
    EXPECT_EQ(answered(get_accounts(*f.state)).json(), R"({"active":null,"accounts":[]})");

    auto added = answered(add_offline_account_blocking(*f.state, "Steve"));
    ASSERT_TRUE(added.is_ok()) << added.json();
    EXPECT_EQ(added.json(), account_text("offline", "Steve", offline_uuid("Steve")));
    ASSERT_TRUE(answered(add_offline_account_blocking(*f.state, "Alex_")).is_ok());

    // Any UUID text form selects the listed account.
    std::string upper = offline_uuid("Alex_").to_string();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto selected = answered(set_active_account_blocking(*f.state, *Uuid::parse(upper)));
    EXPECT_EQ(selected.json(), "null");
    EXPECT_EQ(answered(get_accounts(*f.state)).json(),
              fmt::format(R"({{"active":"{}","accounts":[{},{}]}})", offline_uuid("Alex_").to_string(),
                          account_text("offline", "Steve", offline_uuid("Steve")),
                          account_text("offline", "Alex_", offline_uuid("Alex_"))));

    // A bad name: code "account", and the file is not rewritten.
    const fs::path file = f.data / "accounts.json";
    fs::remove(file);
    auto refused = answered(add_offline_account_blocking(*f.state, "a b"));
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.json(),
              R"({"code":"account","message":"account error: username must be 3-16 characters: letters, digits or _"})");
    EXPECT_FALSE(fs::exists(file));

    auto unknown = answered(set_active_account_blocking(*f.state, *Uuid::parse("00000000-0000-4000-8000-000000000001")));
    EXPECT_EQ(unknown.json(),
              R"({"code":"account","message":"account error: unknown account 00000000-0000-4000-8000-000000000001"})");
    Answer malformed = f.call("set_active_account", R"({"uuid":"nope"})");
    EXPECT_EQ(malformed.json, R"("invalid args `uuid` for command `set_active_account`: invalid value: string )"
                              R"(\"nope\", expected a formatted UUID string")");
}

TEST(AccountCommands, RemovingAnOfflineAccountNeedsNoKeyring) {
    corv::test::KeyringFixture session;  // no session bus at all
    AppFixture f;
    // Sealed tokens on disk: every store operation would need the keyring.
    corv::test::write_file(f.data / "secrets.bin", std::string("CORVSEC1") + std::string(80, 'x'));
    auto secrets = *corv::accounts::open_secret_store(f.data);
    const Uuid microsoft = *Uuid::parse("2a9b6c1e-4f3d-4e8a-9b7c-6d5e4f3a2b1c");
    f.state->accounts.with([&](corv::accounts::AccountStore& store) {
        ASSERT_TRUE(corv::accounts::accounts_add_offline(store, "Steve").ok());
        ASSERT_TRUE(corv::accounts::accounts_put_microsoft(store, microsoft, "Alex").ok());
    });
    std::vector<Uuid> forgotten;
    auto forget = [&](const Uuid& u) { forgotten.push_back(u); };

    auto offline = answered(remove_account_blocking(*f.state, *secrets, offline_uuid("Steve"), forget));
    EXPECT_EQ(offline.json(), "null");
    EXPECT_EQ(forgotten, std::vector<Uuid>{offline_uuid("Steve")});

    // A Microsoft account's tokens cannot be dropped without the keyring: the
    // file has changed, the error is reported and the network session stays.
    auto failed = answered(remove_account_blocking(*f.state, *secrets, microsoft, forget));
    ASSERT_FALSE(failed.is_ok());
    EXPECT_EQ(failed.error()->code, "keyring_unavailable");
    EXPECT_EQ(forgotten.size(), 1u);
    EXPECT_EQ(answered(get_accounts(*f.state)).json(), R"({"active":null,"accounts":[]})");
}

struct SignInRig {
    FakeServer server;
    std::shared_ptr<corv::test::ManualClock> clock = std::make_shared<corv::test::ManualClock>(false);
    std::shared_ptr<corv::accounts::SecretStore> secrets;

    corv::accounts::MicrosoftClient client() {
        corv::accounts::MicrosoftEndpoints e{server.url("/oauth20_connect.srf"), server.url("/oauth20_token.srf"),
                                             server.url("/user/authenticate"),   server.url("/xsts/authorize"),
                                             server.url("/authentication/login_with_xbox"),
                                             server.url("/minecraft/profile")};
        return corv::accounts::MicrosoftClient{*corv::HttpClient::build(), e, clock};
    }
    void serve() {
        server.on("POST", "/oauth20_connect.srf",
                  Reply::ok(R"({"user_code":"AB-CD","device_code":"dc","verification_uri":"https://www.microsoft.com/link",)"
                            R"("expires_in":900,"interval":5})"));
        server.on("POST", "/oauth20_token.srf", Reply::ok(R"({"access_token":"a","refresh_token":"r"})"));
        server.on("POST", "/user/authenticate", Reply::ok(R"({"Token":"u","DisplayClaims":{"xui":[{"uhs":"h"}]}})"));
        server.on("POST", "/xsts/authorize", Reply::ok(R"({"Token":"x","DisplayClaims":{"xui":[{"uhs":"h"}]}})"));
        server.on("POST", "/authentication/login_with_xbox", Reply::ok(R"({"access_token":"m","expires_in":3600})"));
        server.on("GET", "/minecraft/profile", Reply::ok(R"({"id":"2a9b6c1e4f3d4e8a9b7c6d5e4f3a2b1c","name":"Alex"})"));
    }
};

// Waits until `n` sign-in events were emitted (hang guard only).
std::vector<corv::test::EmittedEvent> ms_login_events(AppFixture& f, std::size_t n) {
    auto until = std::chrono::steady_clock::now() + kGuard;
    while (f.shell.events_named(events::MsLogin::name).size() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return f.shell.events_named(events::MsLogin::name);
}

TEST(MicrosoftSignInCommand, OneOutcomePerSignInAndSilenceForTheSuperseded) {
    corv::test::KeyringFixture session;
    session.start_bus();  // a bus without a keyring: tokens stay in memory
    AppFixture f;
    SignInRig rig;
    rig.serve();
    rig.secrets = *corv::accounts::open_secret_store(f.data);

    auto first = run(f, begin_microsoft_login(f.app, f.state, rig.client(), rig.secrets));
    ASSERT_TRUE(first.is_ok()) << first.json();
    EXPECT_EQ(first.json(), R"({"userCode":"AB-CD","verificationUri":"https://www.microsoft.com/link",)"
                            R"("directUri":"https://www.microsoft.com/link?otc=AB-CD","expiresInSecs":900})");
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));

    // A second sign-in silences the first; cancelling it gives one "cancelled".
    auto second = run(f, begin_microsoft_login(f.app, f.state, rig.client(), rig.secrets));
    ASSERT_TRUE(second.is_ok());
    // The first poll task has ended once only the test and the second task
    // hold the store (each sign-in keeps its own reference while it runs).
    auto until = std::chrono::steady_clock::now() + kGuard;
    while (rig.secrets.use_count() != 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rig.secrets.use_count(), 2);
    EXPECT_TRUE(f.shell.events_named(events::MsLogin::name).empty());
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    EXPECT_EQ(answered(cancel_microsoft_login(*f.state)).json(), "null");
    auto events = ms_login_events(f, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"state":"cancelled"})");
    EXPECT_EQ(events[0].target, EventTarget::AppWindows);

    // A third one runs to its end: one success, and the account is active.
    auto third = run(f, begin_microsoft_login(f.app, f.state, rig.client(), rig.secrets));
    ASSERT_TRUE(third.is_ok());
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(std::chrono::seconds(5));
    events = ms_login_events(f, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload,
              R"({"state":"success","account":{"kind":"microsoft","username":"Alex","uuid":"2a9b6c1e-4f3d-4e8a-9b7c-6d5e4f3a2b1c"}})");
    EXPECT_NE(answered(get_accounts(*f.state)).json().find(R"("active":"2a9b6c1e-4f3d-4e8a-9b7c-6d5e4f3a2b1c")"), std::string::npos);
    EXPECT_FALSE(f.state->login.in_progress());
    // Nothing was opened: the addresses are the front-end's to open.
    EXPECT_TRUE(f.shell.opened_urls().empty());

    // A refused device-code request answers the command and leaves no sign-in behind.
    rig.server.on("POST", "/oauth20_connect.srf", Reply::status_code(503));
    auto refused = run(f, begin_microsoft_login(f.app, f.state, rig.client(), rig.secrets));
    EXPECT_EQ(refused.json(),
              R"x({"code":"account","message":"account error: Microsoft device code request failed (503 Service Unavailable)"})x");
    EXPECT_FALSE(f.state->login.in_progress());
    EXPECT_EQ(f.shell.events_named(events::MsLogin::name).size(), 2u);
}

}  // namespace
