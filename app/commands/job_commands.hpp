// The instance jobs as commands: `install` and `repair` claim the game slot
// and start their job, which frees the slot and announces `stopped` when it
// ends; `get_install_status` reads a mode's install state; `uninstall`
// removes a mode's instance folder while nothing else can touch it;
// `stop_game` asks the running game to stop.
#pragma once

#include <memory>
#include <string>

#include "app/commands/command_error.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/events.hpp"
#include "app/state/app.hpp"
#include "app/state/job_guard.hpp"
#include "core/instance/record.hpp"
#include "core/modes/mode.hpp"
#include "core/net/progress.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

// Runs the install or repair (the kind of `claim`, the slot's claim for the
// mode) to its end, under the mode's lock, frees both, then announces
// `stopped` for the mode, with the error when there was one. `announced` is
// the state the command announced when it claimed the slot.
Task<void> instance_job(std::shared_ptr<App> app, JobGuard claim, modes::GameMode mode, ProgressSink progress,
                        GameState announced);

// Check, claim the slot, announce, start the job, answer null.
Task<Answer<>> start_install(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id);
Task<Answer<>> start_repair(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id);

// Blocking: the mode's install state.
Answer<InstallStatus> get_install_status(BlockingCall call, std::string mode_id);

// Claims the slot and waits for the mode's lock, then removes the instance
// folder on the blocking pool.
Task<Answer<>> uninstall(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id);

// The log name of a game state: "Installing", "Updating", "Verifying"...
std::string_view game_state_name(GameState state);

}  // namespace corv::app
