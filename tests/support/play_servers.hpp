// Every loopback service a play from an empty data folder reaches: the game's
// metadata and file servers with the fake game as the client jar, a Java
// runtime service serving a real JVM image, and the Modrinth and Fabric fakes
// of the mode's pack, whose loader starts the fake game. A test may change
// `version` and `pack` before `publish`.
#pragma once

#include <string>

#include "core/launcher/launcher.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/java_runtime_service.hpp"
#include "tests/support/pack_mirror.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/version_mirror.hpp"

namespace corv::test {

// The game's files, Modrinth and the Fabric metadata at `origin`.
LauncherEndpoints endpoints_at(const std::string& origin);

struct PlayServers {
    // For a mode on `minecraft`.
    explicit PlayServers(const std::string& minecraft = "1.21.1");

    void publish();
    // The launcher's endpoints, every one of them at these servers.
    LauncherEndpoints endpoints() const;
    // Requests the servers answered so far, all of them together.
    std::size_t requests() const;
    // Every server gone from the network, or back on the same ports: a play
    // offline reaches none of them, not even through the addresses the
    // documents it saved name.
    void stop();
    void start();

    FakeServer server;
    JavaRuntimeService java;
    TempDir scratch;
    VersionMirror version;
    PackMirror pack;
};

}  // namespace corv::test
