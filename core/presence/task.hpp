// The presence task: one long-running task that follows the presence channel
// and keeps the player's Discord status in line with it. It connects to the
// local Discord client when there is something to show, sends the activity
// when it changes, disconnects when there is nothing to show and retries
// while Discord is absent. Every outcome is logged under
// `corv_core::presence`; nothing of it ever fails the launcher.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/presence/channel.hpp"
#include "core/presence/ipc.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/watch.hpp"

namespace corv::presence {

// How long Discord has to answer the handshake or a SET_ACTIVITY.
inline constexpr std::chrono::seconds kDiscordReplyLimit{5};

// Built once at start-up: the application state keeps `sender`; the rest is
// handed to `run_presence`.
struct PresenceService {
    std::shared_ptr<PresenceChannel> sender;
    std::string application_id;  // the launcher's application registered with Discord
    std::string launcher_page;   // where the status offers to download the launcher
    std::chrono::milliseconds retry_interval;
    WatchReceiver<PresenceState> receiver;
    DiscordConnector connector;
};

// The channel (nothing to show yet), the built-in application id, a retry
// every 20 seconds and the built-in connector.
PresenceService new_presence(std::string launcher_page);

// Runs until the channel's sender is gone, then closes any open connection.
Task<void> run_presence(std::string application_id, std::string launcher_page, std::chrono::milliseconds retry_interval,
                        WatchReceiver<PresenceState> receiver, DiscordConnector connector);

}  // namespace corv::presence
