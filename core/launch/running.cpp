#include "core/launch/running.hpp"

#include <unistd.h>

#include "core/fs/atomic.hpp"
#include "core/paths.hpp"

namespace corv {

std::optional<RunningGame> read_running_game(const std::filesystem::path& data_root) {
    auto bytes = read_file_if_exists(running_game_path(data_root));
    if (!bytes || !bytes->has_value()) return std::nullopt;
    RunningGame game;
    if (json::read_text(**bytes, game)) return std::nullopt;
    return game;
}

Status write_running_game(const std::filesystem::path& data_root, const RunningGame& game) {
    return write_atomic(running_game_path(data_root), json::to_pretty(game), false);
}

void remove_running_game(const std::filesystem::path& data_root) {
    ::unlink(running_game_path(data_root).c_str());
}

}  // namespace corv
