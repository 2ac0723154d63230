// A whole command layer on a fake desktop: a fresh data folder, a real
// runtime, the application state built as at start-up (with a core context
// that needs no keyring and, unless a test gives its own, reaches no outside
// host: every service is a loopback port nobody listens on), a fixed list of
// modes, and calls made through the dispatcher from the shell's main thread.
// Header-only: tests that include it link corv_app.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "app/commands/command_error.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/app.hpp"
#include "app/state/app_state.hpp"
#include "core/fs/identity_file.hpp"
#include "core/json/json.hpp"
#include "core/launcher/launcher.hpp"
#include "core/paths.hpp"
#include "core/runtime/cancellation.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/memory_secrets.hpp"
#include "tests/support/play_servers.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::test {

inline modes::GameMode test_mode(std::string id, std::string name, std::vector<AccountKind> accounts) {
    modes::GameMode m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.tagline = "tagline";
    m.minecraft = "1.21.1";
    m.server = {m.id + ".corvath.net", 25565};
    m.accounts = std::move(accounts);
    m.accent = "#ffffff";
    m.recommendedRamMb = 4096;
    m.art.icon = "https://launcher.corvath.net/v1/art/" + m.id + ".png";
    m.art.backdrop = {.kind = modes::Backdrop::Kind::Aurora, .base = "#000000"};
    m.art.tint = {"#000000", "#ffffff"};
    return m;
}

// Three modes: "alpha" (both kinds), "beta" (Microsoft only), "gamma" (both kinds).
inline std::vector<modes::GameMode> test_modes() {
    return {test_mode("alpha", "Alpha", {AccountKind::Microsoft, AccountKind::Offline}),
            test_mode("beta", "Beta", {AccountKind::Microsoft}),
            test_mode("gamma", "Gamma", {AccountKind::Microsoft, AccountKind::Offline})};
}

// A loopback port that was free a moment ago and has no listener now.
inline std::uint16_t closed_loopback_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// Every service at one closed loopback port: whatever needs the network fails
// as an offline player's would.
inline LauncherEndpoints offline_endpoints() {
    const std::string origin = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
    LauncherEndpoints e = endpoints_at(origin);
    e.microsoft = accounts::MicrosoftEndpoints{origin + "/devicecode", origin + "/token", origin + "/user/authenticate",
                                               origin + "/xsts/authorize", origin + "/login_with_xbox",
                                               origin + "/minecraft/profile"};
    e.network = NetworkEndpoints(origin + "/api", origin + "/session/minecraft/join", origin + "/minecraft/profile");
    e.discord_api_base = origin;
    return e;
}

// A core context on `endpoints` with its tokens in memory.
inline app::LauncherFactory launcher_factory_at(LauncherEndpoints endpoints) {
    return [endpoints](const std::filesystem::path& root) {
        return launcher_new(root, std::make_shared<MemorySecrets>(), endpoints);
    };
}

// One answered call.
struct Answer {
    bool taken = false;
    bool ok = false;
    std::string json;
    bool before_return = false;  // the reply came before the dispatcher returned
    bool on_runtime = false;     // the reply was sent from a runtime thread
    std::size_t game_states_before = 0;  // game-state events sent before the reply
};

class AppFixture {
public:
    explicit AppFixture(std::vector<modes::GameMode> modes = test_modes())
        : AppFixture(launcher_factory_at(offline_endpoints()), std::move(modes)) {}

    // With the core context `factory` builds.
    explicit AppFixture(app::LauncherFactory factory, std::vector<modes::GameMode> modes = test_modes())
        : launcher_factory(std::move(factory)) {
        data = dir / "data";
        desktop.autostart_entry = dir / "config" / "autostart" / "com.corvath.launcher.desktop";
        desktop.executable = "/opt/corvath/corv-launcher";
        desktop.shell_folders = {dir / "share" / "com.corvath.launcher", dir / "share" / "com.corvath.launcher",
                                 dir / "cache" / "com.corvath.launcher",
                                 dir / "share" / "com.corvath.launcher" / "logs"};
        if (!create_data_folder(data)) throw std::runtime_error("cannot create the data folder");
        build(std::move(modes));
    }

    // Builds (or rebuilds, after the test wrote files into the data folder)
    // the application state and manages it.
    void build(std::vector<modes::GameMode> modes = test_modes()) {
        auto built = app::build_app_state(data, presence, launcher_factory);
        if (!built) throw std::runtime_error("build_app_state: " + built.error().message());
        state = *built;
        first_downloads = state->launcher.install_token().cancel;
        state->modes.replace(modes::ModesState{std::move(modes), 1});
        if (!app) {
            app = std::make_shared<app::App>(shell, runtime, desktop);
            app_gone.app = app;
        }
        app->manage(state);
    }

    // The shell's main thread resumes tasks on the runtime: it stops first.
    // The shell itself, which the runtime's threads post to, goes after them.
    ~AppFixture() { shell.stop(); }
    AppFixture(const AppFixture&) = delete;
    AppFixture& operator=(const AppFixture&) = delete;

    Answer call(const std::string& command, const std::string& args = "{}") {
        auto done = std::make_shared<std::promise<Answer>>();
        auto returned = std::make_shared<std::atomic<bool>>(false);
        auto replies = std::make_shared<std::atomic<int>>(0);
        Runtime* rt = &runtime;
        FakeShell* events = &shell;
        app::Call c{"main", command, args, [done, returned, replies, rt, events](bool ok, std::string json) {
                   if (replies->fetch_add(1) > 0) {
                       ADD_FAILURE() << "a call was answered twice";
                       return;
                   }
                   Answer a;
                   a.taken = true;
                   a.ok = ok;
                   a.json = std::move(json);
                   a.before_return = !returned->load();
                   a.on_runtime = rt->io_context().get_executor().running_in_this_thread();
                   a.game_states_before = events->events_named("corv://game-state").size();
                   done->set_value(std::move(a));
               }};
        auto answer = done->get_future();
        bool taken = shell.run_on_main([&] {
            bool t = app::invoke_handler(app, c);
            returned->store(true);
            return t;
        });
        if (!taken) {
            EXPECT_EQ(replies->load(), 0) << command << ": a call not taken was answered";
            return Answer{};
        }
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << command << ": no answer";
            return Answer{true};
        }
        Answer a = answer.get();
        if (!a.ok) expect_listed_code(command, a.json);
        return a;
    }

    // A failed command answers with a code the front-end has a sentence for:
    // one of those the contract lists. (A refusal of the arguments is a string.)
    static void expect_listed_code(const std::string& command, const std::string& answer) {
        auto parsed = json::parse(answer);
        const auto* value = std::get_if<json::Value>(&parsed);
        if (!value || !value->is_object()) return;
        const json::Value* code = value->find("code");
        ASSERT_TRUE(code && code->is_string()) << command << ": " << answer;
        auto codes = app::command_error_codes();
        EXPECT_TRUE(std::binary_search(codes.begin(), codes.end(), std::string_view(code->as_string())))
            << command << " answered the unlisted code " << code->as_string();
    }

    app::LauncherFactory launcher_factory;
    TempDir dir{"corv-app"};
    std::filesystem::path data;
    app::DesktopEnv desktop;
    FakeShell shell;
    // Goes between the runtime and the shell: a game's console forwarder, a
    // thread of its own, may still hold the application for a last batch
    // after the runtime's tasks are gone, and the application posts to the
    // shell. The shell goes only once the application has.
    struct AppGone {
        std::weak_ptr<app::App> app;
        ~AppGone() {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!app.expired() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } app_gone;
    Runtime runtime;
    std::shared_ptr<presence::PresenceChannel> presence = std::make_shared<presence::PresenceChannel>();
    std::shared_ptr<app::AppState> state;
    std::shared_ptr<app::App> app;

    // Whether the downloads begun on the state as built were stopped (the
    // install token reset).
    bool downloads_stopped() const { return first_downloads.is_cancelled(); }

private:
    CancellationToken first_downloads;
};

}  // namespace corv::test
