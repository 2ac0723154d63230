// An application whose modes and art live on a loopback server: a fresh data
// folder, a real runtime and HTTP client, a fake desktop, and the modes
// catalogue and art cache pointed at a FakeServer instead of the launcher
// site. Header-only: tests that include it link corv_app.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "app/state/app.hpp"
#include "app/state/app_state.hpp"
#include "core/fs/identity_file.hpp"
#include "core/launcher/launcher.hpp"
#include "core/modes/art.hpp"
#include "core/modes/catalog.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/memory_secrets.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::test {

class ModesApp {
public:
    static constexpr std::string_view kManifestTarget = "/v1/modes.json";

    // The state is built and given `held` as the modes in hand, but is not
    // managed until `publish`.
    ModesApp(const modes::VerifyingKey& key, modes::ModesState held) {
        data = dir / "data";
        if (!create_data_folder(data)) throw std::runtime_error("cannot create the data folder");
        app::LauncherFactory factory = [](const std::filesystem::path& root) {
            return launcher_new(root, std::make_shared<MemorySecrets>());
        };
        auto built = app::build_app_state(data, presence, factory);
        if (!built) throw std::runtime_error("build_app_state: " + built.error().message());
        state = *built;
        auto url = url::parse(server.url(kManifestTarget));
        if (!url) throw std::runtime_error("loopback manifest URL");
        state->modes = modes::ModesCatalog(*url, modes_cache_path(data), key, std::move(held));
        state->art = modes::ArtCache{art_cache_dir(data), modes::art_base(*url)};
        app = std::make_shared<app::App>(shell, runtime, app::DesktopEnv{});
    }

    // The shell's main thread resumes tasks on the runtime: it stops first.
    // The shell itself, which the runtime's threads post to, goes after them.
    ~ModesApp() { shell.stop(); }
    ModesApp(const ModesApp&) = delete;
    ModesApp& operator=(const ModesApp&) = delete;

    void publish() { app->manage(state); }

    std::string manifest_url() const { return server.url(kManifestTarget); }
    // An art URL on the loopback site, as the manifest's relative "art/<name>" resolves.
    std::string art_url(const std::string& name) const { return server.url("/v1/art/" + name); }
    std::filesystem::path art_dir() const { return art_cache_dir(data); }

    // Waits until `done` holds (a hang guard for a broken test, not a timing assertion).
    template <class F>
    static bool eventually(F done, std::chrono::seconds guard = std::chrono::seconds(30)) {
        auto until = std::chrono::steady_clock::now() + guard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Destruction runs upwards, after the shell's main thread stopped: the
    // application and the state (with its HTTP client) go before the server and
    // the runtime, the runtime before the shell.
    TempDir dir{"corv-modes"};
    std::filesystem::path data;
    FakeShell shell;
    Runtime runtime;
    FakeServer server;
    std::shared_ptr<presence::PresenceChannel> presence = std::make_shared<presence::PresenceChannel>();
    std::shared_ptr<app::AppState> state;
    std::shared_ptr<app::App> app;
};

}  // namespace corv::test
