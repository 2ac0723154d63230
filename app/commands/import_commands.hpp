// The commands that bring files over from other launchers' game folders
// and from the other modes' instances: options files, mods, resource packs
// and shader packs.
#pragma once

#include <memory>

#include "app/commands/args.hpp"
#include "app/commands/command_error.hpp"
#include "app/state/app.hpp"
#include "app/state/app_state.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

Task<CommandResult> get_options_sources(std::shared_ptr<App> app, std::shared_ptr<AppState> state, Args args);
Task<CommandResult> import_options(std::shared_ptr<App> app, std::shared_ptr<AppState> state, Args args);
Task<CommandResult> mods_import_sources(std::shared_ptr<App> app, std::shared_ptr<AppState> state, Args args);
Task<CommandResult> mods_force_import(std::shared_ptr<App> app, std::shared_ptr<AppState> state, Args args);
Task<CommandResult> packs_sources(std::shared_ptr<App> app, std::shared_ptr<AppState> state, Args args);
Task<CommandResult> packs_import(std::shared_ptr<App> app, std::shared_ptr<AppState> state, Args args);

}  // namespace corv::app
