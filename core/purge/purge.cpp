#include "core/purge/purge.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/accounts/secrets.hpp"
#include "core/launch/running.hpp"
#include "core/log.hpp"
#include "core/system/system.hpp"

namespace corv {
namespace {

constexpr std::string_view kTarget = "corv_core::purge";

void stop_recorded_game(const std::filesystem::path& data_root) {
    auto game = read_running_game(data_root);
    if (!game || process_start_time(game->pid) != game->processStart) return;
    log::info(kTarget, "stopping the game before removing its files", {{"pid", std::to_string(game->pid)}});
    kill_if_same_process(RecordedProcess{game->pid, game->processStart});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A zombie or a vanished process no longer reports the recorded start time.
    while (process_start_time(game->pid) == game->processStart && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

std::optional<IoError> remove_dir_with_retries(const std::filesystem::path& dir, std::chrono::milliseconds pause) {
    std::optional<IoError> last;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (!ec || ec == std::errc::no_such_file_or_directory) return std::nullopt;
        last = IoError::from_error_code(ec);
        if (attempt < 5) std::this_thread::sleep_for(pause);
    }
    return last;
}

std::vector<std::filesystem::path> purge_data_dir(const std::filesystem::path& data_root) {
    stop_recorded_game(data_root);
    accounts::forget_data_key();
    std::vector<std::filesystem::path> left;
    if (auto err = remove_dir_with_retries(data_root)) {
        log::warn(kTarget, "data folder not fully removed",
                  {{"error", err->message()}, {"root", path_text(data_root)}});
        left.push_back(data_root);
    }
    return left;
}

}  // namespace corv
