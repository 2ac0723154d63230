// The commands that change the launcher's settings or remove its data.
#pragma once

#include <memory>

#include "app/commands/command_error.hpp"
#include "app/state/app.hpp"
#include "core/config/settings.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

// Blocking: validates and saves the settings, then brings the autostart entry
// and the presence in line with the stored values; answers the stored settings.
Answer<Settings> save_settings_blocking(App& app, const Settings& next);

// Removes the launcher's data: the data folder (stopping a game that only
// running.json still records), the data key, the autostart entry and the
// shell's own folders, then exits 400 ms after answering. Refused while a job
// or a game occupies the game slot; holds the slot while it works (and, once
// done, until the launcher exits), so no job can start writing into the
// folder being removed, and waits for work that holds a mode without the slot
// to let go first. When paths are left behind it answers `io` naming them and
// the launcher keeps running.
Task<Answer<>> purge_data(std::shared_ptr<App> app);

// Ends the application after a pause that lets the last answer reach the front-end.
Task<void> delayed_exit(std::shared_ptr<App> app);

}  // namespace corv::app
