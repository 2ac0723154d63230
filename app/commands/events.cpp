#include "app/commands/events.hpp"

#include "core/json/json.hpp"
#include "core/presence/channel.hpp"

namespace corv::app {
namespace {

std::string_view stage_text(InstallStage s) {
    switch (s) {
        case InstallStage::ResolvingVersion: return "resolving_version";
        case InstallStage::Java: return "java";
        case InstallStage::Loader: return "loader";
        case InstallStage::Client: return "client";
        case InstallStage::Libraries: return "libraries";
        case InstallStage::Assets: return "assets";
        case InstallStage::Mods: return "mods";
        case InstallStage::Launching: return "launching";
    }
    return "";
}

// What Discord shows for a foreground game state: preparing while a job runs,
// playing from the moment the game is announced running, the launcher
// otherwise (also for a mode that has left the list).
presence::GameActivity activity_for(const AppState& state, std::string_view mode_id, GameState game_state) {
    auto mode = state.find_mode(mode_id);
    if (!mode) return presence::GameActivity::in_launcher();
    switch (game_state) {
        case GameState::Installing:
        case GameState::Updating:
        case GameState::Verifying: return presence::GameActivity::preparing(presence::mode_activity(*mode));
        case GameState::Running: return {presence::mode_activity_since_now(*mode)};
        case GameState::Stopped: break;
    }
    return presence::GameActivity::in_launcher();
}

void emit_state_event(App& app, GameStateEvent event) {
    (void)app.shell().emit(kGameStateEvent, game_state_json(event), EventTarget::AppWindows);
}

const EventInfo kEvents[] = {
    {kModesChangedEvent, &json::describe<std::nullptr_t>},
    {kProgressEvent, nullptr},  // progress_json
    {kGameLogEvent, &json::describe<std::vector<GameLogLine>>},
    {kGameStateEvent, &json::describe<GameStateEvent>},
    {kMsLoginEvent, nullptr},  // the sign-in outcome's own writer
    {kVisibilityEvent, &json::describe<VisibilityEvent>},
};

}  // namespace

std::span<const EventInfo> event_table() { return kEvents; }

std::string game_state_json(const GameStateEvent& event) { return json::to_compact(event); }

std::string progress_json(const ProgressEvent& event, bool background) {
    json::Writer w;
    w.begin_object();
    w.key("kind");
    switch (event.kind) {
        case ProgressEvent::Kind::Stage:
            w.string("stage");
            w.key("stage");
            w.string(stage_text(event.stage));
            break;
        case ProgressEvent::Kind::Files:
            w.string("files");
            w.key("done_files");
            w.number(event.done_files);
            w.key("total_files");
            w.number(event.total_files);
            w.key("done_bytes");
            w.number(event.done_bytes);
            w.key("total_bytes");
            w.number(event.total_bytes);
            break;
        case ProgressEvent::Kind::Finished: w.string("finished"); break;
    }
    w.key("background");
    w.boolean(background);
    w.end_object();
    return w.take();
}

std::string visibility_json(bool visible) { return json::to_compact(VisibilityEvent{visible}); }

std::string game_log_json(const std::vector<GameLogLine>& lines) { return json::to_compact(lines); }

void emit_game_state(App& app, std::string_view mode_id, GameState state, std::optional<std::int32_t> exit_code,
                     std::optional<CommandError> error) {
    if (auto managed = app.state()) managed->presence->set_game_activity(activity_for(*managed, mode_id, state));
    emit_state_event(app, GameStateEvent{std::string(mode_id), state, false, exit_code, std::move(error)});
}

void emit_game_state_background(App& app, std::string_view mode_id, GameState state,
                                std::optional<CommandError> error) {
    emit_state_event(app, GameStateEvent{std::string(mode_id), state, true, std::nullopt, std::move(error)});
}

ProgressSink progress_reporter(const std::shared_ptr<App>& app, bool background) {
    // The sink may outlive a task that forgets to drop it; it must not keep
    // the application alive, and reports after the end are simply dropped.
    std::weak_ptr<App> weak = app;
    return ProgressSink([weak, background](const ProgressEvent& event) {
        if (auto a = weak.lock()) (void)a->shell().emit(kProgressEvent, progress_json(event, background), EventTarget::AppWindows);
    });
}

}  // namespace corv::app
