/*
 * Maps the network's answer onto the launcher's modes in two passes: the first indexes the
 * reported entries by server key, the second looks up each mode's key.
 */
#include "core/server/players.hpp"

#include <unordered_map>

#include "core/server/api.hpp"

namespace corv::server {
PlayerCounts player_counts(const PlayersResponse& answer, const std::vector<modes::GameMode>& modes) {
    // The keys are views into the strings of `answer`, which outlives both maps.
    std::unordered_map<std::string_view, std::uint32_t> counts;
    std::unordered_map<std::string_view, ServerState> states;
    for (const ModeCount& entry : answer.modes) {
        counts[entry.key] = entry.players;
        // An unknown status is skipped, so a state from an earlier entry with the same key stays.
        if (entry.status)
            if (auto state = tag_in_either_case<ServerState>(*entry.status)) states[entry.key] = *state;
    }
    PlayerCounts out;
    for (const modes::GameMode& mode : modes) {
        if (!mode.playersKey) {
            out.players[mode.id] = answer.onlinePlayers;
            continue;
        }
        if (auto it = counts.find(*mode.playersKey); it != counts.end()) out.players[mode.id] = it->second;
        if (auto it = states.find(*mode.playersKey); it != states.end()) out.status[mode.id] = it->second;
    }
    return out;
}

Task<Result<PlayersResponse>> fetch_players(HttpClient client, std::string api_base) {
    co_return co_await get_api_record<PlayersResponse>(std::move(client), api_base + "/players");
}

}  // namespace corv::server
