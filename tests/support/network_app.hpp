// The command layer with a core context whose network's API, session server,
// game services and Discord API all live on one loopback FakeServer, tokens in
// memory and a manual clock for the network sessions. Header-only: tests that
// include it link corv_app.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/launcher/launcher.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/memory_secrets.hpp"

namespace corv::test {

// The loopback paths standing in for the outside services.
inline constexpr std::string_view kApiPrefix = "/api";
inline constexpr std::string_view kJoinPath = "/session/minecraft/join";
inline constexpr std::string_view kGameProfilePath = "/minecraft/profile";

class NetworkApp {
public:
    explicit NetworkApp(std::vector<modes::GameMode> modes = test_modes()) : app(factory(), std::move(modes)) {
        app.state->launcher.network.clock = clock;
    }

    Launcher& launcher() { return app.state->launcher; }
    // A target of the network's API ("/news?tag=x").
    static std::string api(std::string_view path) { return std::string(kApiPrefix) + std::string(path); }

    // Members in this order: the application goes first, the server last.
    FakeServer server;
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(false);
    AppFixture app;

private:
    app::LauncherFactory factory() {
        LauncherEndpoints endpoints;
        endpoints.network = NetworkEndpoints(server.url(kApiPrefix), server.url(kJoinPath), server.url(kGameProfilePath));
        endpoints.discord_api_base = server.url("");
        auto secrets_store = secrets;
        return [endpoints, secrets_store](const std::filesystem::path& root) {
            return launcher_new(root, secrets_store, endpoints);
        };
    }
};

}  // namespace corv::test
