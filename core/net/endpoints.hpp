// The remote services' addresses, built in. Core functions take them as
// values, so tests hand in loopback URLs; nothing at run time (setting,
// switch, environment) redirects them.
#pragma once

#include <string>

namespace corv {

// The game vendor's metadata and file servers.
struct GameEndpoints {
    std::string version_manifest;
    std::string asset_objects;  // origin only, no trailing slash: object paths are appended
    std::string java_runtime_index;

    GameEndpoints();  // the built-in addresses
    GameEndpoints(std::string version_manifest, std::string asset_objects, std::string java_runtime_index);
};

// The network's API and the game's session services.
struct NetworkEndpoints {
    std::string api_base;  // origin only, no trailing slash: callers append their paths
    std::string session_join;
    std::string game_profile;

    NetworkEndpoints();  // the built-in addresses
    NetworkEndpoints(std::string api_base, std::string session_join, std::string game_profile);
};

// The Modrinth API root ("/v2", no trailing slash).
std::string modrinth_api_base();

}  // namespace corv
