// Installed modes kept up to date in the background: a pass 8 seconds after
// start, then one every hour counted from the end of the last, and one when
// the main window is shown 900 seconds or more after the last pass ended. A
// pass runs the install of every installed mode, one at a time, and never
// competes with the player: it stops when a job or a game holds the game
// slot, and passes a mode whose instance lock someone else holds.
#pragma once

#include <chrono>
#include <memory>

#include "app/state/app.hpp"
#include "app/state/clock.hpp"
#include "core/error.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

inline constexpr std::chrono::seconds kUpdateFirstDelay{8};
inline constexpr std::chrono::seconds kUpdateLoopInterval{3600};
inline constexpr std::chrono::seconds kUpdateShowThrottle{900};

// Starts `background_update_loop` as a detached task and puts
// `maybe_update_pass` into the show hooks. Called once by the setup.
void start_update_loop(const std::shared_ptr<App>& app, AppClock clock = {});

// Forever: the first delay, a pass, then the interval after each pass. Ends
// when the application is gone.
Task<void> background_update_loop(std::weak_ptr<App> app, AppClock clock);

// Offered on every show of the main window: spawns a pass (and returns at
// once) when none has ended yet or the last ended at least 900 whole seconds
// ago; nothing before the state is managed. Gives whether it spawned one.
bool maybe_update_pass(const std::shared_ptr<App>& app, AppClock clock = {});

// One pass. Returns at once while another pass runs; otherwise marks its end
// in `last_update_pass`, also when it stopped early. Never fails.
Task<void> background_update_pass(std::shared_ptr<App> app, AppClock clock = {});

// A failure that only means the network could not be had.
bool is_network_error(const CoreError& error);

}  // namespace corv::app
