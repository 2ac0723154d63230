// The command layer over a real core context whose game servers cannot be
// reached (a loopback port nobody listens on), for the jobs and the
// background update: every install that needs the network fails as an
// offline player's would. Header-only: tests that include it link corv_app.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/instance/record.hpp"
#include "core/launcher/launcher.hpp"
#include "core/paths.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/memory_secrets.hpp"

namespace corv::test {

// A loopback port that was free a moment ago and has no listener now.
inline std::uint16_t closed_loopback_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

inline LauncherEndpoints endpoints_at(const std::string& origin) {
    LauncherEndpoints e;
    e.game = GameEndpoints(origin + "/mc/game/version_manifest_v2.json", origin + "/assets",
                           origin + "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json");
    e.modrinth_base = origin + "/v2";
    e.fabric_meta_base = origin + "/fabric";
    e.document_urls.loopback_http = true;
    return e;
}

inline app::LauncherFactory launcher_factory_at(LauncherEndpoints endpoints) {
    return [endpoints](const std::filesystem::path& root) -> Result<app::LauncherBinding> {
        auto launcher = launcher_new(root, std::make_shared<MemorySecrets>(), endpoints);
        if (!launcher) return std::move(launcher).error();
        auto shared = *launcher;
        return app::LauncherBinding{shared, [shared] { shared->reset_install_token(); }};
    };
}

struct OfflineJobsApp : AppFixture {
    OfflineJobsApp()
        : AppFixture(launcher_factory_at(
              endpoints_at("http://127.0.0.1:" + std::to_string(closed_loopback_port())))) {}

    // An instance record for the mode and the version's client jar, as an
    // earlier install leaves them.
    void mark_installed(const std::string& mode_id, const std::string& version = "1.21.1") {
        if (!corv::mark_installed(data, mode_id, version)) throw std::runtime_error("mark_installed");
        const auto jar = client_jar_path(data, version);
        std::filesystem::create_directories(jar.parent_path());
        std::ofstream(jar) << "client";
    }

    // The game-state events sent so far, as their payloads.
    std::vector<std::string> game_states() {
        std::vector<std::string> out;
        for (const auto& e : shell.events_named("corv://game-state")) out.push_back(e.payload);
        return out;
    }
};

}  // namespace corv::test
