#include "app/commands/events.hpp"

#include <array>

#include "app/config/shell_commands.hpp"
#include "core/modes/mode.hpp"
#include "core/presence/channel.hpp"
#include "core/system/system.hpp"

namespace corv::app {
namespace {

// The three texts of a mode that the Discord status shows.
presence::ActivityMode activity_mode(const modes::GameMode& mode) { return {mode.id, mode.name, mode.server.host}; }

// What Discord shows for a foreground game state: preparing while a job runs,
// playing from the moment the game is announced running, the launcher
// otherwise (also for a mode that has left the list).
presence::GameActivity activity_for(const AppState& state, std::string_view mode_id, GameState game_state) {
    auto mode = state.find_mode(mode_id);
    if (!mode) return presence::GameActivity::in_launcher();
    switch (game_state) {
        case GameState::Installing:
        case GameState::Updating:
        case GameState::Verifying: return presence::GameActivity::preparing(activity_mode(*mode));
        case GameState::Running: return presence::GameActivity::playing(activity_mode(*mode), now_ms());
        case GameState::Stopped: break;
    }
    return presence::GameActivity::in_launcher();
}

template <class... E>
constexpr std::array<EventInfo, sizeof...(E)> events_of() {
    return {EventInfo{E::name, &json::describe<typename E::Payload>}...};
}

constexpr auto kEvents = events_of<events::ModesChanged, events::Progress, events::GameLog, events::GameStateChanged,
                                   events::MsLogin, events::Visibility, events::WindowResized>();

}  // namespace

std::span<const EventInfo> event_table() { return kEvents; }

void emit_game_state(App& app, std::string_view mode_id, GameState state, std::optional<std::int32_t> exit_code,
                     std::optional<CommandError> error) {
    if (auto managed = app.state()) managed->presence->set_game_activity(activity_for(*managed, mode_id, state));
    (void)emit<events::GameStateChanged>(app.shell(), {std::string(mode_id), state, false, exit_code, std::move(error)});
}

void emit_game_state_background(App& app, std::string_view mode_id, GameState state,
                                std::optional<CommandError> error) {
    (void)emit<events::GameStateChanged>(app.shell(), {std::string(mode_id), state, true, std::nullopt, std::move(error)});
}

ProgressSink progress_reporter(const std::shared_ptr<App>& app, bool background) {
    // The sink may outlive a task that forgets to drop it; it must not keep
    // the application alive, and reports after the end are simply dropped.
    std::weak_ptr<App> weak = app;
    return ProgressSink([weak, background](const ProgressEvent& event) {
        if (auto a = weak.lock()) (void)emit<events::Progress>(a->shell(), {event, background});
    });
}

}  // namespace corv::app
