#include "app/modes/update_pass.hpp"

#include <atomic>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/commands/command_error.hpp"
#include "app/commands/events.hpp"
#include "app/state/app_state.hpp"
#include "app/state/game_slot.hpp"
#include "app/state/job_guard.hpp"
#include "core/fs/blocking.hpp"
#include "core/instance/record.hpp"
#include "core/launcher/jobs.hpp"
#include "core/launcher/launcher.hpp"
#include "core/log.hpp"
#include "core/modes/remote.hpp"

namespace corv::app {
namespace {

constexpr std::string_view kTarget = "corv_launcher_lib::updater";

enum class ModeStep { Next, Stop };

// One mode of a pass: skipped when it is not installed, its status cannot be
// read or someone else holds its instance lock; the pass stops when the slot
// is taken.
Task<ModeStep> update_mode(App& app, const std::shared_ptr<AppState>& state, const std::shared_ptr<App>& self,
                           const modes::GameMode& mode) {
    auto guard = JobGuard::begin(state, JobKind::Update, mode.id);
    if (!guard) co_return ModeStep::Stop;
    const std::filesystem::path root = state->launcher.data_root;
    auto read_status = [&root, &mode] { return instance_install_status(root, mode); };
    auto status = co_await run_blocking_fs(read_status);
    if (!status || status->state == InstallStatus::State::NotInstalled) co_return ModeStep::Next;

    // A play, a job or an uninstall of this mode owns it now, here or in
    // another launcher process: the next pass will see to it. The slot may
    // have been taken while the status was read: the player's play or job
    // goes first, and a running game's mode is never touched.
    if (auto held = co_await guard->lock_mode(); !held) {
        const JobGuard::Refusal& refused = held.error();
        if (refused.why == JobGuard::Refusal::Why::Slot) co_return ModeStep::Stop;
        if (refused.error)
            log::info(kTarget, fmt::format("background update of {} skipped: {}", mode.id, refused.error->message()));
        co_return ModeStep::Next;
    }

    emit_game_state_background(app, mode.id, GameState::Updating, std::nullopt);
    ProgressSink progress = progress_reporter(self, true);
    Result<install::LaunchProfile> outcome = co_await install_instance(state->launcher, mode, progress);
    guard->release();

    if (outcome) {
        emit_game_state_background(app, mode.id, GameState::Stopped, std::nullopt);
    } else if (is_network_error(outcome.error())) {
        log::info(kTarget, fmt::format("background update of {} skipped: {}", mode.id, outcome.error().message()));
        emit_game_state_background(app, mode.id, GameState::Stopped, std::nullopt);
    } else {
        log::error(kTarget, fmt::format("background update of {} failed: {}", mode.id, outcome.error().message()));
        emit_game_state_background(app, mode.id, GameState::Stopped, to_command_error(outcome.error()));
    }
    co_return ModeStep::Next;
}

}  // namespace

bool is_network_error(const CoreError& error) { return error.code() == "network"; }

void start_update_loop(const std::shared_ptr<App>& app, AppClock clock) {
    std::weak_ptr<App> weak = app;
    ShowHooks hooks = app->show_hooks();
    hooks.maybe_update_pass = [weak, clock] {
        if (auto a = weak.lock()) maybe_update_pass(a, clock);
    };
    app->set_show_hooks(std::move(hooks));
    app->spawn(background_update_loop(app, std::move(clock)), "background update loop");
}

Task<void> background_update_loop(std::weak_ptr<App> weak, AppClock clock) {
    co_await clock.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateFirstDelay));
    for (;;) {
        {
            auto app = weak.lock();
            if (!app) co_return;
            co_await background_update_pass(std::move(app), clock);
        }
        co_await clock.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateLoopInterval));
    }
}

bool maybe_update_pass(const std::shared_ptr<App>& app, AppClock clock) {
    auto state = app->state();
    if (!state) return false;
    auto last = state->last_update_pass.copy();
    if (last && std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *last) < kUpdateShowThrottle)
        return false;
    app->spawn(background_update_pass(app, std::move(clock)), "background update pass");
    return true;
}

Task<void> background_update_pass(std::shared_ptr<App> app, AppClock clock) {
    auto state = app->state();
    if (!state) co_return;
    // Given back however the pass ends.
    auto claim = modes::RefreshClaim::try_claim(state->update_running);
    if (!claim) co_return;
    for (const auto& mode : state->list_modes()) {
        if (co_await update_mode(*app, state, app, mode) == ModeStep::Stop) break;
    }
    state->last_update_pass.replace(clock.now());
}

}  // namespace corv::app
