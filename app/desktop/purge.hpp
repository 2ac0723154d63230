// The whole data purge, one for the `--purge-data` switch and the `purge_data`
// command, so that both remove the same things.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "app/state/app.hpp"
#include "core/purge/purge.hpp"

namespace corv::app {

// Blocking: the data folder (stopping a game that only running.json still
// records, forgetting the data key, secrets first), then the autostart entry,
// then the shell's own folders (web storage, logs). Goes on past every
// failure and gives each path left behind; empty when everything went.
std::vector<LeftPath> purge_everything(const std::filesystem::path& data_root, const DesktopEnv& desktop,
                                       std::chrono::milliseconds pause = kRemovalPause);

}  // namespace corv::app
