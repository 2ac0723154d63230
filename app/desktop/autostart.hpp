// Starting with the user's session: an XDG autostart entry that runs the
// launcher with "--minimized", kept in line with the `launchAtLogin` setting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/state/app.hpp"
#include "core/error.hpp"
#include "core/fs/temp_name.hpp"

namespace corv::app {

inline constexpr std::string_view kMinimizedSwitch = "--minimized";

// The entry's text for `executable`; none when that path cannot be written
// into an entry's command line (not absolute, not UTF-8, control characters).
std::optional<std::string> autostart_entry_text(const std::filesystem::path& executable);

// Removes the entry (a link there is removed as a link, whatever it points
// to stays). A missing entry, or one that cannot be resolved, counts as
// removed.
std::optional<IoError> remove_autostart_entry(const DesktopEnv& desktop);

// Writes the entry when `want` is true and it is missing or differs; removes
// it when `want` is false. A failure logs a warning and changes nothing else.
// Either way the temporaries of the entry that a killed write left go first
// (it runs at every start).
// The folder is every program's: the entry's temporaries are named as
// `names` says (the launcher's data folder), and only those are swept (none
// by default).
void sync_launch_at_login(const DesktopEnv& desktop, bool want, const NamesFor& names);
void sync_launch_at_login(App& app, bool want);

}  // namespace corv::app
