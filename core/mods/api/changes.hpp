// The changes the player makes to their own mods of a mode, each an edit of
// "mods.json": install, update, choose a version, enable or disable, remove.
// An edit only writes the file, as its last step and in one atomic replace, so
// an edit that fails has changed nothing. The caller leaves the pending
// marker for the next launch (`defer_mod_changes`) before the edit, then,
// unless the mode's game runs, runs a mods sync, which removes the marker
// once it succeeds. The caller holds the mode's instance lock from before the
// marker to the end of that step. Files are read and written on the blocking
// pool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/mods/api/target.hpp"
#include "core/mods/plan.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

// Adds the project with what its plan adds, linking the listed mods the new
// ones require, with their display metadata when Modrinth gives it; returns
// the plan, whose blockers and conflicts are warnings. A project listed as a
// dependency becomes the player's own instead (the plan then adds just it);
// one listed as the player's own, or shipped by the pack, is `Mods` "nothing
// to install for {}". The walk from the project is strict: its failure ends
// the install before anything is written.
Task<Result<InstallPlan>> install_mod(ModsTarget target, std::string project);

// Records the project's newest version for the mode, whatever its type; none
// is `Mods` "{project} has no version for {minecraft}".
Task<Status> update_mod(ModsTarget target, std::string project);

// Records `version`, which must be one of the project's versions for the
// mode: `Mods` "{version} is not a version of {project} for {minecraft}".
Task<Status> choose_mod_version(ModsTarget target, std::string project, std::string version);

Task<Status> enable_mod(ModsTarget target, std::string project, bool enabled);

// The removed projects: the project and the dependencies only it needed.
Task<Result<std::vector<std::string>>> remove_mod(ModsTarget target, std::string project);

// The pending marker: the player's changes wait for a sync. Gives whether
// changes were waiting already.
Task<Result<bool>> defer_mod_changes(std::filesystem::path data_root, std::string mode_id);

// Takes back the marker of a change whose edit failed, when no change was
// waiting before it.
Task<Status> withdraw_mod_changes(std::filesystem::path data_root, std::string mode_id);

}  // namespace corv::mods
