#include "app/commands/ping_command.hpp"

#include <chrono>

#include "app/commands/checks.hpp"
#include "core/server/ping.hpp"

namespace corv::app {
namespace {

// Covers name resolution, connecting and the whole exchange.
constexpr std::chrono::seconds kPingLimit{4};

}  // namespace

Task<Answer<server::ServerPing>> ping_mode(std::shared_ptr<AppState> state, std::string mode_id) {
    auto mode = require_mode(*state, mode_id);
    if (!mode) co_return mode.error();
    co_return co_await server::ping_server_within(mode->server.host, mode->server.port, kPingLimit);
}

}  // namespace corv::app
