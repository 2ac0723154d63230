// The mods screen of a game mode: what the mode has, Modrinth searches and
// version lists, and the changes the player makes to their own mods.
//
// A change (install, update, set version, enable or disable, remove) edits
// "mods.json" and then applies it: it leaves "mods.pending", so the next play
// syncs first, and unless the mode's game runs it runs the mods sync at once
// with `corv://progress` events; the sync removes the marker when it succeeds. A change holds the mode's
// instance lock from before it reads "mods.json" to the end of its sync, so
// it never overlaps an install, a play preparation or another change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command_error.hpp"
#include "app/state/app.hpp"
#include "app/state/app_state.hpp"
#include "core/mods/api/browse.hpp"
#include "core/mods/api/overview.hpp"
#include "core/mods/plan.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

Task<Answer<mods::ModsOverview>> mods_overview(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                               std::string mode_id);
Task<Answer<mods::SearchResult>> mods_search(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                             std::string mode_id, std::string query,
                                             std::optional<std::string> category, std::string sort,
                                             std::uint32_t offset);
Task<Answer<mods::ProjectVersions>> mods_project(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                                 std::string mode_id, std::string project);
Task<Answer<mods::ModUpdates>> mods_updates(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                            std::string mode_id);

Task<Answer<mods::InstallPlanReply>> mods_install(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                                  std::string mode_id, std::string project);
Task<Answer<>> mods_update(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id,
                           std::string project);
Task<Answer<>> mods_set_version(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id,
                                std::string project, std::string version);
Task<Answer<>> mods_set_enabled(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id,
                                std::string project, bool enabled);
Task<Answer<std::vector<std::string>>> mods_remove(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                                   std::string mode_id, std::string project);

}  // namespace corv::app
