// Player counts per mode: the network reports counts (and server states) per
// server key and a total; the launcher maps them onto its own mode ids.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/modes/mode.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::server {

enum class ServerState { Online, Offline, Maintenance };

struct ModeCount {
    std::string key;
    std::uint32_t players = 0;
    std::optional<std::string> status;
};

struct PlayersResponse {
    bool success = false;
    std::uint32_t onlinePlayers = 0;
    std::vector<ModeCount> modes;
};

// Both maps keyed by mode id, in byte order; a mode without a value is absent.
struct PlayerCounts {
    std::map<std::string, std::uint32_t> players;
    std::map<std::string, ServerState> status;
};

// A mode with a players key takes that key's count and state (the last entry
// of a repeated key wins, for each on its own); a mode without one takes the
// network's total and never a state.
PlayerCounts player_counts(const PlayersResponse& answer, const std::vector<modes::GameMode>& modes);

Task<Result<PlayersResponse>> fetch_players(HttpClient client, std::string api_base);

}  // namespace corv::server

template <>
struct corv::json::EnumTags<corv::server::ServerState> {
    static constexpr std::array<std::pair<std::string_view, corv::server::ServerState>, 3> tags{{
        {"online", corv::server::ServerState::Online},
        {"offline", corv::server::ServerState::Offline},
        {"maintenance", corv::server::ServerState::Maintenance},
    }};
};

template <>
struct corv::json::Record<corv::server::ModeCount> {
    using T = corv::server::ModeCount;
    static constexpr std::string_view name = "ModeCount";
    static constexpr auto fields =
        std::make_tuple(required("key", &T::key), required("players", &T::players), optional("status", &T::status));
};

template <>
struct corv::json::Record<corv::server::PlayersResponse> {
    using T = corv::server::PlayersResponse;
    static constexpr std::string_view name = "PlayersResponse";
    static constexpr auto fields = std::make_tuple(
        required("success", &T::success), required("onlinePlayers", &T::onlinePlayers), defaulted("modes", &T::modes));
};

template <>
struct corv::json::Record<corv::server::PlayerCounts> {
    using T = corv::server::PlayerCounts;
    static constexpr std::string_view name = "PlayerCounts";
    static constexpr auto fields = std::make_tuple(required("players", &T::players), required("status", &T::status));
};
