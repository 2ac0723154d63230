// Removes everything the launcher stored for the user.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace corv {

// Stops the recorded game, forgets the data key and removes the data folder.
// Gives the paths that could not be removed (empty on full success). Blocks
// for up to about ten seconds while a game is stopped.
std::vector<std::filesystem::path> purge_data_dir(const std::filesystem::path& data_root);

// Removes a folder and everything in it: five attempts, 400 ms apart.
// A folder that is already gone counts as removed.
std::optional<IoError> remove_dir_with_retries(const std::filesystem::path& dir,
                                               std::chrono::milliseconds pause = std::chrono::milliseconds(400));

}  // namespace corv
