/*
 * Loads, replaces and deletes the record in running.json; deletion reads it first, so a record
 * that does not parse stays until a later write.
 */
#include "core/launch/running.hpp"

#include <unistd.h>

#include "core/fs/atomic.hpp"
#include "core/paths.hpp"

namespace corv {

std::optional<RunningGame> read_running_game(const std::filesystem::path& data_root) {
    const auto path = running_game_path(data_root);
    auto bytes = read_file_if_exists(path);
    if (!bytes) {
        // Not a file the next record could replace: moved out of its way.
        if (bytes.error().is(CoreError::Kind::InvalidData)) (void)set_aside_broken(path, bytes.error().text());
        return std::nullopt;
    }
    if (!bytes->has_value()) return std::nullopt;
    RunningGame game;
    // A true result is the error: text that does not parse counts as no record.
    if (json::read_text(**bytes, game)) return std::nullopt;
    return game;
}

Status write_running_game(const std::filesystem::path& data_root, const RunningGame& game) {
    return write_atomic(running_game_path(data_root), json::to_pretty(game), false);
}

void remove_running_game(const std::filesystem::path& data_root, std::string_view mode_id, std::uint64_t started_ms) {
    auto game = read_running_game(data_root);
    // If a run started at 2000 has replaced the record of one started at 1000, the end of the
    // first leaves it.
    if (!game || game->modeId != mode_id || game->startedMs != started_ms) return;
    ::unlink(running_game_path(data_root).c_str());
}

}  // namespace corv
