// A loopback mirror of what the mods sync of one mode fetches: the network's
// modpack on a Modrinth fake (its version list, the .mrpack and the jars it
// names) and the loader's profile on a Fabric metadata fake. The .mrpack is
// written at publish time.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_server.hpp"

namespace corv::test {

struct PackMirror {
    std::string minecraft = "1.21.1";
    std::string loader = "0.16.9";
    std::string main_class = "net.fabricmc.loader.impl.launch.knot.KnotClient";
    std::string version_id = "pv1";  // the pack version's id, in the version list and the index
    // Instance-relative path ("mods/a.jar") → content.
    std::map<std::string, std::string> files = {{"mods/a.jar", "pack mod"}};
    // Entries under "overrides/" (name after the prefix → content), in archive order.
    std::vector<std::pair<std::string, std::string>> overrides;
};

// Where `publish_pack` serves the two roots the endpoints name.
inline constexpr const char* kPackModrinthApi = "/v2";
inline constexpr const char* kPackFabricMeta = "/fabric";

// Serves `m` on `server`; `scratch` is a folder for the archive.
void publish_pack(FakeServer& server, const std::filesystem::path& scratch, const PackMirror& m);

// A player's mod on the same Modrinth fake: its project's metadata, its one
// version for the mode's game on Fabric, and the jar that version names.
struct ModMirror {
    std::string project;
    std::string slug;
    std::string title;
    std::string version = "v1";
    std::string jar;  // file name
    std::string content;
};

// Serves `m` on `server` for a mode on `minecraft`.
void publish_mod(FakeServer& server, const std::string& minecraft, const ModMirror& m);

}  // namespace corv::test
