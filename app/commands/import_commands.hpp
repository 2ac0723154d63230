// The commands that bring files over from other launchers' game folders
// and from the other modes' instances: options files, mods, resource packs
// and shader packs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/commands/command_error.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/app.hpp"
#include "app/state/app_state.hpp"
#include "core/mods/import/mods_import.hpp"
#include "core/packs/options.hpp"
#include "core/packs/pack_import.hpp"
#include "core/packs/pack_kind.hpp"
#include "core/packs/pack_sources.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

// Blocking: where an options file can be brought from.
Answer<std::vector<packs::OptionsSource>> get_options_sources(BlockingCall call, std::string mode_id);

// The others hold the mode (or fetch the game's pack format) first, then do
// their file work on the blocking pool.
Task<Answer<>> import_options(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id,
                              std::string path);
Task<Answer<std::vector<mods::ModsImportSource>>> mods_import_sources(std::shared_ptr<App> app,
                                                                    std::shared_ptr<AppState> state,
                                                                    std::string mode_id);
Task<Answer<mods::CopiedJars>> mods_force_import(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                                 std::string mode_id, std::vector<std::string> paths);
Task<Answer<std::vector<packs::PackEntry>>> packs_sources(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                                          std::string mode_id, packs::PackKind kind);
Task<Answer<packs::ImportResult>> packs_import(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                               std::string mode_id, packs::PackKind kind,
                                               std::vector<std::string> paths);

}  // namespace corv::app
