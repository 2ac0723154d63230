// The network's live content for the front-end: a mode's news, the events
// feed, player counts per mode, the Discord online count, and the player's
// account on the network. Each call makes its requests afresh; none holds a
// lock of the application state while it waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/command_error.hpp"
#include "app/state/app.hpp"
#include "app/state/app_state.hpp"
#include "core/accounts/uuid.hpp"
#include "core/server/feed.hpp"
#include "core/server/news.hpp"
#include "core/server/players.hpp"
#include "core/server/profile.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

// Argument "modeId": `ModeNews`; an unlisted mode is `unknown_mode` before any request.
Task<Answer<server::ModeNews>> get_mode_news(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                             std::string mode_id);
// No arguments: the list of feed items.
Task<Answer<std::vector<server::FeedItem>>> get_feed(std::shared_ptr<App> app, std::shared_ptr<AppState> state);
// No arguments: {"players": {mode id: count}, "status": {mode id: state}}, for
// the modes listed when the answer arrived.
Task<Answer<server::PlayerCounts>> get_player_counts(std::shared_ptr<App> app, std::shared_ptr<AppState> state);
// No arguments: a number.
Task<Answer<std::uint32_t>> get_discord_online(std::shared_ptr<App> app, std::shared_ptr<AppState> state);
// Argument "uuid": {"state":"offline"} for an offline account (nothing sent),
// else the network account; an unlisted UUID is `unknown_account` "no account {uuid}".
Task<Answer<server::CorvathAccount>> get_corvath_account(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                                         Uuid uuid);

}  // namespace corv::app
