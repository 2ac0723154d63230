// What the player's Discord status should show, and the single-value channel
// through which the desktop shell keeps it current. The shell only writes
// here; the task that talks to Discord reads the latest value.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "core/runtime/watch.hpp"

namespace corv::presence {

// The three texts of a game mode that the status uses.
struct ActivityMode {
    std::string modeId;
    std::string modeName;
    std::string serverHost;
    friend bool operator==(const ActivityMode&, const ActivityMode&) = default;
};

// What the launcher is doing with a game mode.
struct GameActivity {
    struct InLauncher {
        friend bool operator==(const InLauncher&, const InLauncher&) = default;
    };
    struct Preparing {
        ActivityMode mode;
        friend bool operator==(const Preparing&, const Preparing&) = default;
    };
    struct Playing {
        ActivityMode mode;
        std::uint64_t sinceMs = 0;  // when the game was reported running, ms since the Unix epoch
        friend bool operator==(const Playing&, const Playing&) = default;
    };

    std::variant<InLauncher, Preparing, Playing> value;

    static GameActivity in_launcher() { return {InLauncher{}}; }
    static GameActivity preparing(ActivityMode m) { return {Preparing{std::move(m)}}; }
    static GameActivity playing(ActivityMode m, std::uint64_t since_ms) { return {Playing{std::move(m), since_ms}}; }

    friend bool operator==(const GameActivity&, const GameActivity&) = default;
};

struct PresenceState {
    GameActivity activity;
    bool enabled = false;  // the `discordPresence` setting
    bool visible = false;  // the main window is shown (not hidden to the tray)
    friend bool operator==(const PresenceState&, const PresenceState&) = default;
};

// The sending side of the presence channel: the latest `PresenceState`, which
// the presence task watches. Each operation stores its part only when it
// differs from the held one, so writing an equal value wakes nobody. Writers
// may run on any thread.
class PresenceChannel {
public:
    PresenceChannel() : watch_(PresenceState{}) {}
    PresenceChannel(const PresenceChannel&) = delete;
    PresenceChannel& operator=(const PresenceChannel&) = delete;

    // Each gives whether the value changed.
    bool set_presence_enabled(bool enabled);
    bool set_window_visible(bool visible);
    bool set_game_activity(GameActivity activity);

    PresenceState current() const { return watch_.get(); }
    // The reading side, for the presence task. The channel closes when this
    // sender is destroyed.
    WatchReceiver<PresenceState> subscribe() const { return watch_.subscribe(); }
    // Readers that have acted on the current state and wait for a change.
    std::size_t readers_waiting() const { return watch_.waiting(); }

private:
    template <class Get, class V>
    bool store(Get field, V value);

    std::mutex writers_;  // makes compare-then-store one step for concurrent writers
    Watch<PresenceState> watch_;
};

}  // namespace corv::presence
