// A loopback rig for the Microsoft sign-in: fakes of the six endpoints
// (device code, token, Xbox Live, XSTS, game login, profile) on one server, a
// controllable sign-in clock, a secrets store and an accounts file, and the
// answers the fakes give. Shared by the tests of the sign-in's parts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/accounts/accounts.hpp"
#include "core/accounts/microsoft.hpp"
#include "core/accounts/secrets.hpp"
#include "core/json/json.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/memory_secrets.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::test::signin {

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

inline constexpr auto kGuard = 60s;  // hang guard only

inline const char* const kProfileHex = "2a9b6c1e4f3d4e8a9b7c6d5e4f3a2b1c";
// The dashless form parsed here is also the id serve_chain answers by default, so tests can
// compare the stored account with kProfile.
inline const Uuid kProfile = *Uuid::parse(kProfileHex);

// Joins pairs in the given order: {"a","1"}, {"b","2"} gives "a=1&b=2". Nothing is escaped, so
// values must arrive already encoded, as encoded_scope() does for its colons.
inline std::string form(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + std::string(k) + "=" + v;
    return out;
}
// The scope as it goes over the wire: "::" form-encoded.
inline std::string encoded_scope() { return fmt::format("service%3A%3A{}%3A%3AMBI_SSL", xbox_user_auth_host()); }

// Each hash becomes its own object in the xui array: {"7391", "second-hash"} gives
// [{"uhs":"7391"},{"uhs":"second-hash"}], and no hashes give an empty array. Doubled braces are
// fmt's escape for literal ones.
inline std::string xbl_answer(const std::string& token, std::vector<std::string> hashes) {
    std::string xui;
    for (const auto& h : hashes) xui += (xui.empty() ? "" : ",") + fmt::format(R"({{"uhs":"{}"}})", h);
    return fmt::format(R"({{"IssueInstant":"2024-01-01T00:00:00Z","Token":"{}","DisplayClaims":{{"xui":[{}]}}}})", token,
                       xui);
}

inline std::string pending() { return R"({"error":"authorization_pending","error_description":"waiting"})"; }

// The values the fakes hand out. Distinctive, so they can be searched for.
struct Secrets {
    std::string device_code = "DEVCODE-q7Zp0x";
    std::string msa_access = "MSAACCESS-v3Lk9w";
    std::string msa_refresh = "MSAREFRESH-b8Tn2e";
    std::string user_token = "XBLUSER-m4Rf6y";
    std::string xsts_token = "XSTSTOKEN-h2Wc5u";
    std::string mc_access = "MCACCESS-k9Jd3s";
    // A field added above has to be listed here too, or a search over all() misses it.
    std::vector<std::string> all() const {
        return {device_code, msa_access, msa_refresh, user_token, xsts_token, mc_access};
    }
};

// A test registers the answers it needs, calls start() for the device code, then run() or
// run_detached() for the rest. The runtime is declared first and so destroyed last, after the
// client and the server. A detached sign-in points into this object, so its future should be
// waited for before the rig goes.
struct Rig {
    Runtime runtime;
    FakeServer server;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<SecretStore> secrets;
    // The same object as `secrets`, kept under its own type because fail_set is not part of
    // SecretStore. Null when the caller brought a store.
    std::shared_ptr<corv::test::MemorySecrets> memory;
    LoginSlot slot;
    corv::test::TempDir dir;
    std::mutex accounts_mutex;
    AccountStore accounts;
    std::unique_ptr<MicrosoftClient> client;

    explicit Rig(bool auto_clock, std::shared_ptr<SecretStore> store = nullptr, fs::path accounts_dir = {})
        : clock(std::make_shared<ManualClock>(auto_clock)) {
        if (store) {
            secrets = std::move(store);
        } else {
            memory = std::make_shared<corv::test::MemorySecrets>();
            secrets = memory;
        }
        // Passing a folder lets the accounts file outlive this rig, so a second rig can open what
        // the first one wrote.
        if (accounts_dir.empty()) accounts_dir = dir.path();
        accounts = *accounts_open(accounts_dir / "accounts.json");
        auto http = corv::HttpClient::build();
        EXPECT_TRUE(http.ok());
        // The order is positional, and the paths must equal those the serve_ helpers register and
        // token_polls() counts.
        MicrosoftEndpoints endpoints{server.url("/oauth20_connect.srf"), server.url("/oauth20_token.srf"),
                                     server.url("/user/authenticate"),   server.url("/xsts/authorize"),
                                     server.url("/authentication/login_with_xbox"), server.url("/minecraft/profile")};
        client = std::make_unique<MicrosoftClient>(MicrosoftClient{*http, endpoints, clock});
    }

    MicrosoftLogin login() {
        // The callback may run on a runtime thread during a detached sign-in, so a test reading
        // `accounts` meanwhile must hold accounts_mutex.
        return MicrosoftLogin{*client, secrets, &slot, [this](const Uuid& id, const std::string& name) {
                                  std::lock_guard l(accounts_mutex);
                                  return accounts_put_microsoft(accounts, id, name);
                              }};
    }
    corv::AsyncMutex refresh_lock;
    // Sessions of one rig share this lock by pointer; with a lock each, their refreshes would not
    // exclude one another.
    MicrosoftSession session() { return MicrosoftSession{*client, secrets, &refresh_lock}; }

    // The fakes of the chain after the token endpoint, all answering well.
    void serve_chain(const Secrets& s, const std::string& profile_id = kProfileHex, std::uint64_t expires_in = 86400) {
        // The hashes differ between the two steps, so the game login request shows which answer,
        // and which entry of it, the launcher used.
        server.on("POST", "/user/authenticate", Reply::ok(xbl_answer(s.user_token, {"uhs-of-step-one"})));
        server.on("POST", "/xsts/authorize", Reply::ok(xbl_answer(s.xsts_token, {"7391", "second-hash"})));
        server.on("POST", "/authentication/login_with_xbox",
                  Reply::ok(fmt::format(R"({{"username":"x","access_token":"{}","token_type":"Bearer","expires_in":{}}})",
                                        s.mc_access, expires_in)));
        server.on("GET", "/minecraft/profile",
                  Reply::ok(fmt::format(R"({{"id":"{}","name":"Alex","skins":[]}})", profile_id)));
    }
    // At the defaults the code lives 900 seconds with a poll every 5, room for about 180 polls,
    // which an auto clock passes without real waiting.
    void serve_device_code(const Secrets& s, std::uint64_t expires_in = 900, std::uint64_t interval = 5) {
        server.on("POST", "/oauth20_connect.srf",
                  Reply::ok(fmt::format(R"({{"user_code":"ABCD-EFGH","device_code":"{}","verification_uri":)"
                                        R"("https://www.microsoft.com/link","expires_in":{},"interval":{},)"
                                        R"("message":"Go there"}})",
                                        s.device_code, expires_in, interval)));
    }
    // Only returned, not served: no helper here registers the token endpoint, so a test scripts
    // it, for instance with pending() first and this answer after.
    std::string msa_answer(const Secrets& s) const {
        return fmt::format(R"({{"token_type":"bearer","expires_in":3600,"scope":"x","access_token":"{}","refresh_token":"{}","user_id":"u"}})",
                           s.msa_access, s.msa_refresh);
    }

    // Needs serve_device_code() beforehand, since this blocks until the device code endpoint has
    // answered.
    StartedLogin start() {
        auto started = runtime.block_on(start_microsoft_login(login()));
        EXPECT_TRUE(started.ok()) << started.error().message();
        return std::move(*started);
    }
    // Takes the cancel handle and generation of that very start. It blocks the calling thread, so
    // with a manual clock nobody here could call advance(); use run_detached() then.
    std::optional<LoginOutcome> run(const StartedLogin& s) {
        return runtime.block_on(run_microsoft_login(login(), s.prompt, s.begun.cancel, s.begun.generation));
    }
    // Starts the rest of the sign-in as a detached task; the future holds the outcome.
    std::future<std::optional<LoginOutcome>> run_detached(const StartedLogin& s) {
        auto promise = std::make_shared<std::promise<std::optional<LoginOutcome>>>();
        auto future = promise->get_future();
        // The lambda captures nothing on purpose: captures would live in the temporary closure,
        // gone after this statement, while parameters are kept in the coroutine's frame. If the
        // task is dropped before set_value, the future throws broken_promise instead of hanging.
        runtime.spawn(
            [](MicrosoftLogin login, StartedLogin s,
               std::shared_ptr<std::promise<std::optional<LoginOutcome>>> p) -> Task<void> {
                p->set_value(co_await run_microsoft_login(login, s.prompt, s.begun.cancel, s.begun.generation));
            }(login(), s, promise),
            "sign-in");
        return future;
    }
    std::size_t token_polls() { return server.count("/oauth20_token.srf"); }
};

inline std::vector<LoggedRequest> requests_to(const FakeServer& server, const std::string& target) {
    std::vector<LoggedRequest> out;
    for (auto& r : server.requests())
        if (r.target == target) out.push_back(std::move(r));
    return out;
}

// The bare word is not valid JSON, so a missing outcome cannot be mistaken for a real one.
inline std::string outcome_json(const std::optional<LoginOutcome>& o) { return o ? corv::json::to_compact(*o) : "silence"; }

}  // namespace corv::test::signin
