// The jobs that prepare one mode's instance: the whole preparation (disk
// space, game version, mods, loader profile, instance record), the install
// and the repair that run it for an open mode, and the quick check that finds
// an instance already complete without any request. All of them run under
// the mode's instance lock, which their caller holds: the application takes
// it in one place, after the game slot.
#pragma once

#include <cstdint>
#include <optional>

#include "core/install/install.hpp"
#include "core/modes/mode.hpp"
#include "core/net/progress.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv {

class Launcher;

// Free space a preparation needs, in MiB: a fresh install, and an update or
// repair of a mode that has a readable instance record.
inline constexpr std::uint64_t kFreshInstallNeedMb = 1536;
inline constexpr std::uint64_t kUpdateNeedMb = 256;

// `Launch` "mode {} is not open yet" for a mode that is not available.
Status check_mode_open(const modes::GameMode& mode);

// The whole preparation; the caller holds the mode's instance lock. Reports
// the stages of the version install and of the mods sync, nothing else.
// Files written before a failure stay: the next preparation starts from them.
// A `repair` checks every Java runtime file and asset object again (once the
// room check passed) and lets the sync rebuild a mods lock or journal it
// cannot use.
Task<Result<install::LaunchProfile>> prepare_instance(Launcher& launcher, const modes::GameMode& mode,
                                                      ProgressSink progress, bool repair = false);

// The preparation, after the open check; the caller holds the mode's
// instance lock, taken after its own open check so that a closed mode never
// waits for it.
Task<Result<install::LaunchProfile>> install_instance(Launcher& launcher, const modes::GameMode& mode,
                                                      ProgressSink progress);

// As `install_instance`, as a repair: every runtime file and asset object is
// checked again, and the mods lock or journal rebuilt when it cannot be used.
Task<Result<install::LaunchProfile>> repair_instance(Launcher& launcher, const modes::GameMode& mode,
                                                     ProgressSink progress);

// The launch profile of an instance that is complete for the mode's version,
// from the files alone: none as soon as one piece is missing or stale (the
// caller then prepares the instance). Errors: an unreadable instance record
// or mods lock, and a failed loader merge. Blocking file work; the caller
// holds the mode's instance lock.
Result<std::optional<install::LaunchProfile>> installed_launch_profile(const Launcher& launcher,
                                                                       const modes::GameMode& mode);

}  // namespace corv
