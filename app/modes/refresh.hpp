// The background refresh of the modes manifest: at start, every 900 seconds,
// and when the main window is shown 900 seconds or more after the last one
// ended. A changed list is announced with `corv://modes-changed`; every
// refresh then fetches the art of all modes, and a successful one prunes the
// art no mode names any more.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/state/app.hpp"
#include "app/state/app_state.hpp"
#include "app/state/clock.hpp"
#include "core/net/download.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

// The time the refresh reads and waits on; tests hand in a manual one.
using RefreshClock = AppClock;

// Starts `modes_refresh_loop` as a detached task. Called once by the setup.
void spawn_modes_task(const std::shared_ptr<App>& app, RefreshClock clock = {});

// Forever: one refresh, then 900 seconds counted from its end. Ends when the
// application is gone.
Task<void> modes_refresh_loop(std::weak_ptr<App> app, RefreshClock clock);

// Offered on every show of the main window: before the state is managed it
// does nothing; otherwise it spawns one refresh (and returns at once) when
// none has ended yet or the last ended at least 900 whole seconds ago. It
// never moves the last-refresh instant itself. Gives whether it spawned one.
bool refresh_modes_if_stale(const std::shared_ptr<App>& app, RefreshClock clock = {});

// Puts `refresh_modes_if_stale` into the application's show hooks, keeping
// the other hook as it is. Call it from the setup, on the main thread.
void install_modes_show_hook(const std::shared_ptr<App>& app, RefreshClock clock = {});

// Records `now` as the end of the last refresh.
void mark_modes_refreshed(AppState& state, Instant now);

// One refresh. Never fails: every failure is logged. Returns at once, doing
// nothing, while another refresh runs.
Task<void> refresh_modes(std::shared_ptr<App> app, RefreshClock clock = {});

}  // namespace corv::app
