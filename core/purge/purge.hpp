// Removes everything the launcher stored for the user.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/fs/tree.hpp"

namespace corv {

// The pause between two removal attempts.
inline constexpr std::chrono::milliseconds kRemovalPause{400};

// Stops the recorded game, forgets the data key and removes the data folder,
// the sign-in secrets and the accounts file first. Goes on past every failure
// and gives each path left behind (empty on full success). A data folder that
// is a symbolic link is refused and listed: its data stays where the link
// points. Blocks for up to about ten seconds while a game is stopped.
std::vector<LeftPath> purge_data_dir(const std::filesystem::path& data_root, std::chrono::milliseconds pause = kRemovalPause);

// Removes a folder and everything in it, never through a link: up to five
// attempts `pause` apart, as long as something is left. A folder that is
// already gone counts as removed. Gives what the last attempt left.
std::vector<LeftPath> remove_dir_with_retries(const std::filesystem::path& dir, std::chrono::milliseconds pause = kRemovalPause,
                                              std::span<const std::string_view> first = {});

// "a, b (error), ..." for messages: each path left with its error.
std::string describe_left(std::span<const LeftPath> left);

}  // namespace corv
