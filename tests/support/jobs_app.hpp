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

#include "core/instance/record.hpp"
#include "core/paths.hpp"
#include "tests/support/app_fixture.hpp"

namespace corv::test {

// The fixture's own core context is offline already.
struct OfflineJobsApp : AppFixture {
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
