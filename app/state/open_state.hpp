// The application state as a program builds it on a data folder: the core
// context opened on the data folder's secret store, with the endpoints the
// program was built for. The desktop program and the headless command tool
// both build it here.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/state/app_state.hpp"
#include "core/launcher/launcher.hpp"
#include "core/modes/catalog.hpp"

namespace corv::app {

// `build_app_state` with `open_launcher(data_root, endpoints)`; `fixed_modes`,
// when given, replaces the modes chosen from the cache or the built-in copy.
Result<std::shared_ptr<AppState>> open_app_state(const std::filesystem::path& data_root,
                                                 std::shared_ptr<presence::PresenceChannel> presence,
                                                 LauncherEndpoints endpoints = {},
                                                 std::optional<modes::ModesState> fixed_modes = std::nullopt);

}  // namespace corv::app
