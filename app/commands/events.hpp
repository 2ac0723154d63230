// The events the backend sends to the front-end, each a type that names the
// event, its payload's type and the windows it goes to: senders call
// `emit<events::GameLog>(shell, lines)` (app/shell/shell.hpp), and the
// front-end's contract lists the same types. Emitting never blocks and never
// fails the operation that emits: an event that cannot be delivered is
// dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_error.hpp"
#include "app/shell/shell.hpp"
#include "app/state/app.hpp"
#include "core/accounts/microsoft_login.hpp"
#include "core/json/codec.hpp"
#include "core/json/shape.hpp"
#include "core/json/tagged.hpp"
#include "core/net/progress.hpp"

namespace corv::app {

// An event and the shape of its payload, as the front-end's contract lists it.
struct EventInfo {
    std::string_view name;
    json::DescribeFn payload;
};
// Every event, those of the shell's own included.
std::span<const EventInfo> event_table();

// The state of a mode's game or job.
enum class GameState { Installing, Updating, Verifying, Running, Stopped };

// The payload of `corv://game-state`, and the answer of `get_game` while a game runs.
struct GameStateEvent {
    std::string modeId;
    GameState state = GameState::Stopped;
    bool background = false;              // true only for the background update pass
    std::optional<std::int32_t> exitCode;  // a game that ended by a normal exit
    std::optional<CommandError> error;     // why a job or a game ended badly
};

// One console line of the game, as `corv://game-log` carries it in batches.
struct GameLogLine {
    std::string stream;  // "stdout" or "stderr"
    std::string line;    // without its line end
};

struct VisibilityEvent {
    bool visible = false;
};

// The payload of `corv://progress`: a report, and whether the background
// update pass made it.
struct ProgressPayload : ProgressEvent {
    bool background = false;
};

namespace events {
// What every event of the command layer says besides its name.
template <class P, EventTarget T = EventTarget::AppWindows>
struct Event {
    using Payload = P;
    static constexpr EventTarget target = T;
};

// A mode appeared, left or changed in the list.
struct ModesChanged : Event<std::nullptr_t> {
    static constexpr std::string_view name = "corv://modes-changed";
};
struct Progress : Event<ProgressPayload> {
    static constexpr std::string_view name = "corv://progress";
};
// The game's console lines, in batches, oldest first.
struct GameLog : Event<std::vector<GameLogLine>, EventTarget::ConsoleOnly> {
    static constexpr std::string_view name = "corv://game-log";
};
struct GameStateChanged : Event<GameStateEvent> {
    static constexpr std::string_view name = "corv://game-state";
};
// How a Microsoft sign-in ended.
struct MsLogin : Event<accounts::LoginOutcome> {
    static constexpr std::string_view name = "corv://ms-login";
};
// The main window was shown or hidden.
struct Visibility : Event<VisibilityEvent> {
    static constexpr std::string_view name = "corv://visibility";
};
}  // namespace events

// Updates the Discord presence for the mode and state (when the state is
// managed), then emits `corv://game-state` with `background` false.
void emit_game_state(App& app, std::string_view mode_id, GameState state, std::optional<std::int32_t> exit_code,
                     std::optional<CommandError> error);

// The same event with `background` true and no exit code; the presence stays
// as it is, so a background update never shows in Discord.
void emit_game_state_background(App& app, std::string_view mode_id, GameState state,
                                std::optional<CommandError> error);

// A sink that emits every report as `corv://progress` with this `background`
// flag; it can be called from any task, any number of times.
ProgressSink progress_reporter(const std::shared_ptr<App>& app, bool background);

}  // namespace corv::app

template <>
struct corv::json::EnumTags<corv::app::GameState> {
    static constexpr std::array<std::pair<std::string_view, corv::app::GameState>, 5> tags{{
        {"installing", corv::app::GameState::Installing},
        {"updating", corv::app::GameState::Updating},
        {"verifying", corv::app::GameState::Verifying},
        {"running", corv::app::GameState::Running},
        {"stopped", corv::app::GameState::Stopped},
    }};
};

template <>
struct corv::json::EnumTags<corv::InstallStage> {
    using S = corv::InstallStage;
    static constexpr std::array<std::pair<std::string_view, S>, 8> tags{{
        {"resolving_version", S::ResolvingVersion},
        {"java", S::Java},
        {"loader", S::Loader},
        {"client", S::Client},
        {"libraries", S::Libraries},
        {"assets", S::Assets},
        {"mods", S::Mods},
        {"launching", S::Launching},
    }};
};

template <>
struct corv::json::EnumTags<corv::ProgressEvent::Kind> {
    using K = corv::ProgressEvent::Kind;
    static constexpr std::array<std::pair<std::string_view, K>, 3> tags{{
        {"stage", K::Stage},
        {"files", K::Files},
        {"finished", K::Finished},
    }};
};

template <>
struct corv::json::Tagged<corv::app::ProgressPayload> {
    using T = corv::app::ProgressPayload;
    using K = corv::ProgressEvent::Kind;
    static constexpr std::string_view name = "ProgressEvent";
    static constexpr std::string_view tag_key = "kind";
    static constexpr auto tag = &T::kind;
    static constexpr auto cases = std::make_tuple(
        tagged_case(K::Stage, required("stage", &T::stage)),
        tagged_case(K::Files, required("done_files", &T::done_files), required("total_files", &T::total_files),
                    required("done_bytes", &T::done_bytes), required("total_bytes", &T::total_bytes)),
        tagged_case(K::Finished));
    static constexpr auto tail = std::make_tuple(required("background", &T::background));
};

template <>
struct corv::json::Record<corv::app::GameStateEvent> {
    using T = corv::app::GameStateEvent;
    static constexpr std::string_view name = "GameStateEvent";
    static constexpr auto fields = std::make_tuple(required("modeId", &T::modeId), required("state", &T::state),
                                                   required("background", &T::background),
                                                   optional_omit("exitCode", &T::exitCode),
                                                   optional_omit("error", &T::error));
};

template <>
struct corv::json::Record<corv::app::GameLogLine> {
    static constexpr std::string_view name = "GameLogLine";
    static constexpr auto fields = std::make_tuple(required("stream", &corv::app::GameLogLine::stream),
                                                   required("line", &corv::app::GameLogLine::line));
};

template <>
struct corv::json::Record<corv::app::VisibilityEvent> {
    static constexpr std::string_view name = "VisibilityEvent";
    static constexpr auto fields = std::make_tuple(required("visible", &corv::app::VisibilityEvent::visible));
};
