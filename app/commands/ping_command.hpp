// `ping_mode`: how a mode's game server is doing (version, players, latency),
// asked of the server itself with the game's server-list ping.
#pragma once

#include <memory>
#include <string>

#include "app/commands/command_error.hpp"
#include "app/state/app_state.hpp"
#include "core/server/ping.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

// Runtime command, argument "modeId": the mode's `ServerPing`
// {"online", "max", "latencyMs", "version"}; `unknown_mode` for an unlisted
// mode, `network` when the server cannot be reached or the exchange takes
// more than 4 seconds in all, `invalid_data` for a status it cannot read.
Task<Answer<server::ServerPing>> ping_mode(std::shared_ptr<AppState> state, std::string mode_id);

}  // namespace corv::app
