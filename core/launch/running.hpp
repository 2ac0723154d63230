// The record of the game a launcher process started, kept in running.json so
// a later start can take it over or stop it. One file for the data folder:
// the game started last is the one recorded, and a game's end removes only
// its own record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace corv {

struct RunningGame {
    std::string modeId;
    std::uint32_t pid = 0;
    std::uint64_t processStart = 0;
    std::uint64_t startedMs = 0;
};

// Nothing when the file is missing, unreadable or malformed, silently;
// something that is not a data file in its place is also set aside, with a warning.
std::optional<RunningGame> read_running_game(const std::filesystem::path& data_root);
Status write_running_game(const std::filesystem::path& data_root, const RunningGame& game);
// Removes running.json when it records this run of the mode's game (the
// mode and the start time in milliseconds name one run); every failure is ignored.
void remove_running_game(const std::filesystem::path& data_root, std::string_view mode_id, std::uint64_t started_ms);

}  // namespace corv

template <>
struct corv::json::Record<corv::RunningGame> {
    static constexpr std::string_view name = "RunningGame";
    static constexpr auto fields = std::make_tuple(
        required("modeId", &RunningGame::modeId), required("pid", &RunningGame::pid),
        required("processStart", &RunningGame::processStart), required("startedMs", &RunningGame::startedMs));
};
