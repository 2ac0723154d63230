#include "app/commands/job_commands.hpp"

#include <fmt/format.h>

#include "app/commands/checks.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/state/game_slot.hpp"
#include "app/state/job_guard.hpp"
#include "core/instance/record.hpp"
#include "core/launcher/jobs.hpp"
#include "core/launcher/launcher.hpp"
#include "core/log.hpp"

namespace corv::app {
namespace {

constexpr std::string_view kTarget = "corv_launcher_lib::commands";

// A closed mode is refused before the job waits for the mode's lock, which
// a play of it may hold for long.
Task<Answer<install::LaunchProfile>> run_instance_job(Launcher& launcher, JobGuard& claim, const modes::GameMode& mode,
                                                      const ProgressSink& progress) {
    CORV_CO_TRY(check_mode_open(mode));
    // A job that holds the slot waits its turn for the mode; another
    // launcher process holding it past the wait, or running its game, refuses it.
    if (auto held = co_await claim.lock_mode(); !held) co_return refusal_error(held.error());
    if (claim.kind() == JobKind::Repair) co_return co_await repair_instance(launcher, mode, progress);
    co_return co_await install_instance(launcher, mode, progress);
}

Task<Answer<>> start_job(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id,
                              JobKind kind) {
    auto mode = require_mode(*state, mode_id);
    if (!mode) co_return mode.error();
    auto claim = JobGuard::begin(state, kind, mode->id);
    if (!claim) co_return refusal_error(claim.error());
    // The first state reaches the front-end before the answer.
    GameState announced = GameState::Verifying;
    if (kind != JobKind::Repair) announced = co_await read_initial_job_state(state, *mode);
    emit_game_state(*app, mode->id, announced, std::nullopt, std::nullopt);
    ProgressSink progress = progress_reporter(app, false);
    std::string name = fmt::format("{} {}", kind == JobKind::Repair ? "repair" : "install", mode->id);
    app->spawn(instance_job(app, std::move(*claim), std::move(*mode), std::move(progress), announced), std::move(name));
    co_return Answer<>();
}

// The removal itself, once the mode is held.
Answer<> uninstall_blocking(const AppState& state, const std::string& mode_id) {
    return remove_instance(state.launcher.data_root, mode_id);
}

}  // namespace

std::string_view game_state_name(GameState state) {
    switch (state) {
        case GameState::Installing: return "Installing";
        case GameState::Updating: return "Updating";
        case GameState::Verifying: return "Verifying";
        case GameState::Running: return "Running";
        case GameState::Stopped: return "Stopped";
    }
    return "";
}

Task<void> instance_job(std::shared_ptr<App> app, JobGuard claim, modes::GameMode mode, ProgressSink progress,
                        GameState announced) {
    auto state = app->state();
    if (!state) co_return;
    Answer<install::LaunchProfile> outcome = co_await run_instance_job(state->launcher, claim, mode, progress);
    // The slot is idle again before anyone hears of the end.
    claim.release();
    if (!outcome) {
        log::error(kTarget, fmt::format("{} of {} failed: {}", game_state_name(announced), mode.id,
                                        outcome.error().message));
        emit_game_state(*app, mode.id, GameState::Stopped, std::nullopt, outcome.error());
        co_return;
    }
    emit_game_state(*app, mode.id, GameState::Stopped, std::nullopt, std::nullopt);
}

Task<Answer<>> start_install(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id) {
    return start_job(std::move(app), std::move(state), std::move(mode_id), JobKind::Install);
}

Task<Answer<>> start_repair(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id) {
    return start_job(std::move(app), std::move(state), std::move(mode_id), JobKind::Repair);
}

Answer<InstallStatus> get_install_status(BlockingCall call, std::string mode_id) {
    auto mode = require_mode(call.state, mode_id);
    if (!mode) return mode.error();
    return instance_install_status(call.state.launcher.data_root, *mode);
}

Task<Answer<>> uninstall(std::shared_ptr<App>, std::shared_ptr<AppState> state, std::string mode_id) {
    if (SlotState slot = slot_state(state->game); !slot.idle()) co_return slot_error(slot);
    auto mode = require_mode(*state, mode_id);
    if (!mode) co_return mode.error();
    // The removal holds the slot and the mode's lock: no play, job or
    // background update can start on the folder while it goes.
    auto claim = JobGuard::begin(state, JobKind::Uninstall, mode->id);
    if (!claim) co_return refusal_error(claim.error());
    if (auto held = co_await claim->lock_mode(); !held) co_return refusal_error(held.error());
    co_return co_await on_blocking_pool([&] { return uninstall_blocking(*state, mode->id); });
}

}  // namespace corv::app
