/*
 * Fills the endpoint records with built-in literals or with addresses moved in from the caller,
 * which are kept exactly as given: nothing here parses them or trims a trailing slash.
 */
#include "core/net/endpoints.hpp"

#include <utility>

// The network's API origin is a build setting like the launcher site's host.
#ifndef CORV_NETWORK_API_BASE
#define CORV_NETWORK_API_BASE "https://api.corvath.net"
#endif

namespace corv {

GameEndpoints::GameEndpoints()
    : version_manifest("https://piston-meta.mojang.com/mc/game/version_manifest_v2.json"),
      asset_objects("https://resources.download.minecraft.net"),
      java_runtime_index(
          "https://piston-meta.mojang.com/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json") {}

// Replaces all three addresses together, so a caller that changes one must supply the other two as
// well.
GameEndpoints::GameEndpoints(std::string manifest, std::string assets, std::string java)
    : version_manifest(std::move(manifest)), asset_objects(std::move(assets)), java_runtime_index(std::move(java)) {}

NetworkEndpoints::NetworkEndpoints()
    : api_base(CORV_NETWORK_API_BASE),
      session_join("https://sessionserver.mojang.com/session/minecraft/join"),
      game_profile("https://api.minecraftservices.com/minecraft/profile") {}

NetworkEndpoints::NetworkEndpoints(std::string api, std::string join, std::string profile)
    : api_base(std::move(api)), session_join(std::move(join)), game_profile(std::move(profile)) {}

// Paths appended to this must begin with a slash, or they run into the version segment.
std::string modrinth_api_base() { return "https://api.modrinth.com/v2"; }

}  // namespace corv
