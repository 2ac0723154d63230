// The play of one mode: the command's quick checks and its first state, then
// the task that takes the mode from the press on play to a running,
// supervised game. Every failure of the task takes one road: the slot is
// freed and `stopped` is announced with the error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/commands/command_error.hpp"
#include "app/state/app.hpp"
#include "app/state/job_guard.hpp"
#include "core/accounts/accounts.hpp"
#include "core/launch/process.hpp"
#include "core/modes/mode.hpp"
#include "core/net/progress.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

inline constexpr std::string_view kLauncherName = "CorvLauncher";

// What the command hands to the play task.
struct PlayRequest {
    std::shared_ptr<App> app;
    modes::GameMode mode;
    accounts::Account account;
    std::uint32_t memory_mb = 0;
    ProgressSink progress;          // foreground
    GameEventSink events;           // the game's output and end, for the console and the exit handling
    std::shared_ptr<std::atomic<bool>> stop_requested;
    JobGuard claim;  // the slot, claimed for the play; the mode's lock once the task takes it
};

// Slot, mode, account, memory; then claims the slot, announces `installing`
// or `updating`, starts `run_play` and answers null.
Task<Answer<>> start_play(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id);

Task<void> run_play(PlayRequest request);

}  // namespace corv::app
