#include "core/purge/purge.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/accounts/secrets.hpp"
#include "core/launch/process.hpp"
#include "core/launch/running.hpp"
#include "core/log.hpp"
#include "core/system/system.hpp"

namespace corv {
namespace {

constexpr std::string_view kTarget = "corv_core::purge";

// The sign-in secrets (and any set-aside copies of them) go first, then the
// accounts file: if anything stops the purge, these are gone already.
constexpr std::string_view kFirst[] = {"secrets.", "accounts.json"};

void stop_recorded_game(const std::filesystem::path& data_root) {
    auto record = read_running_game(data_root);
    if (!record) return;
    // Only the game itself: the recorded start time, a program under the
    // launcher's Java runtimes, held through a pidfd while it is killed.
    auto game = open_recorded_game(data_root, RecordedProcess{record->pid, record->processStart});
    if (!game) return;
    log::info(kTarget, "stopping the game before removing its files", {{"pid", std::to_string(game->pid)}});
    game->kill();
    (void)game->wait_exit(std::chrono::seconds(10));
}

}  // namespace

std::vector<LeftPath> remove_dir_with_retries(const std::filesystem::path& dir, std::chrono::milliseconds pause,
                                              std::span<const std::string_view> first) {
    std::vector<LeftPath> left;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        left = remove_tree(dir, first);
        if (left.empty() || attempt == 5) break;
        std::this_thread::sleep_for(pause);
    }
    return left;
}

std::string describe_left(std::span<const LeftPath> left) {
    std::vector<std::string> parts;
    parts.reserve(left.size());
    for (const auto& l : left) parts.push_back(fmt::format("{} ({})", path_text(l.path), l.error.message()));
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::vector<LeftPath> purge_data_dir(const std::filesystem::path& data_root, std::chrono::milliseconds pause) {
    stop_recorded_game(data_root);
    accounts::forget_data_key();
    auto left = remove_dir_with_retries(data_root, pause, kFirst);
    if (!left.empty())
        log::warn(kTarget, "data folder not fully removed",
                  {{"error", left.front().error.message()}, {"root", path_text(data_root)}, {"left", describe_left(left)}});
    return left;
}

}  // namespace corv
