// The fake game (tests/data/fake-game/FakeGame.java) built with the system
// JDK: its jar and a small Java runtime made with jlink. Built once per build
// tree, under a lock, so tests running side by side share it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/install/install.hpp"

namespace corv::test {

struct FakeGame {
    std::filesystem::path jar;
    // The folder that holds the runtime folder "runtime" (bin/java inside):
    // what a data folder's shared/java can point at.
    std::filesystem::path java_root;
    std::string main_class = "corv.fake.FakeGame";
};

// Fails the calling test (and gives empty paths) when the JDK is missing.
const FakeGame& fake_game();

// Makes <data>/shared/java a link to the fake runtime, so the game's program
// lies under the data folder's Java runtimes; gives that program's path
// (<data>/shared/java/runtime/bin/java).
std::filesystem::path link_fake_java(const std::filesystem::path& data_root);

// A launch profile that starts the fake game: a version with the usual
// templated arguments (the access token among them), the jar as client jar,
// no libraries, the given Java program.
install::LaunchProfile fake_game_profile(const std::filesystem::path& java);
// That version's file as a mirror or a saved copy holds it, under `id`. Its
// asset index is `kFakeGameAssetIndex`, which names no object.
std::string fake_game_version_text(std::string_view id);
inline constexpr std::string_view kFakeGameAssetIndex = R"({"objects":{}})";

// Writes the fake game's settings into the instance folder (see FakeGame.java).
void set_fake_game(const std::filesystem::path& instance_dir, const std::string& properties);

}  // namespace corv::test
