#include "core/launcher/instance_hold.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/file_lock.hpp"
#include "core/fs/lock_wait.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corv_core::launcher";

// How a take meets another opening's lock.
enum class Patience {
    None,   // refused at once
    Looks,  // waits out looks (shared locks, a moment long) within
            // `kOtherProcessWait`; refused at once by a hold
    Any,    // waits out anyone within `kOtherProcessWait`
};

// Whether only looks stand in the way of the exclusive lock: a shared try
// is granted beside them and refused by a hold. The shared lock is given
// back at once, so that two takers waiting for looks never wait for each
// other's; an unlock is safe here, on an opening no other process has.
Result<bool> only_looks(int fd, const fs::path& path) {
    auto shared = take_lock_now(fd, path, LOCK_SH);
    if (shared && *shared) ::flock(fd, LOCK_UN);
    return shared;
}

// The exclusive lock of the file at `path`, opened anew: at once, or as
// `patience` allows, looked at on a timer so that no thread of the runtime
// ever blocks on it (`waiting`, when not empty, is logged before the first
// wait). None when another opening holds it past that.
Task<Result<std::optional<UniqueFd>>> take_file_lock(fs::path path, Patience patience, std::string waiting) {
    LockWait how{.operation = LOCK_EX,
                 .within = patience == Patience::None ? std::chrono::milliseconds(0) : kOtherProcessWait,
                 .poll = kOtherProcessPoll};
    if (patience == Patience::Looks) how.worth_waiting = [path](int fd) { return only_looks(fd, path); };
    if (!waiting.empty())
        how.on_first_wait = [&waiting] {
            log::info(kTarget, waiting, {{"seconds", std::to_string(kOtherProcessWait.count())}});
        };
    co_return co_await wait_for_lock_file(std::move(path), std::move(how));
}

CoreError held_elsewhere(const std::string& mode_id) {
    return CoreError::busy(
        BusyCause::ModeElsewhere, fmt::format("mode {} is being changed by another Corvath process; try again when it is done", mode_id));
}

std::string looked_at(const std::string& mode_id) {
    return fmt::format("another Corvath process looks at the game of {}; waiting", mode_id);
}

CoreError game_elsewhere(const std::string& mode_id) {
    return CoreError::busy(BusyCause::GameElsewhere, fmt::format("the game of {} runs in another Corvath process; close it first", mode_id));
}

}  // namespace

Task<Result<InstanceHold>> hold_instance_file(fs::path data_root, std::string mode_id, AsyncMutex::Guard in_process,
                                              InstanceWait wait) {
    auto file = co_await take_file_lock(mode_lock_path(data_root, mode_id),
                                        wait == InstanceWait::Wait ? Patience::Any : Patience::None,
                                        fmt::format("mode {} is held by another Corvath process; waiting", mode_id));
    if (!file) co_return std::move(file).error();
    if (!*file) co_return held_elsewhere(mode_id);
    co_return InstanceHold(std::move(in_process), std::move(**file));
}

void SupervisedGames::add(const std::string& mode_id) {
    std::lock_guard guard(mutex_);
    modes_.insert(mode_id);
}

void SupervisedGames::remove(const std::string& mode_id) {
    std::lock_guard guard(mutex_);
    if (auto it = modes_.find(mode_id); it != modes_.end()) modes_.erase(it);
}

bool SupervisedGames::contains(const std::string& mode_id) const {
    std::lock_guard guard(mutex_);
    return modes_.contains(mode_id);
}

bool SupervisedGames::empty() const {
    std::lock_guard guard(mutex_);
    return modes_.empty();
}

GameHold::GameHold(std::shared_ptr<SupervisedGames> games, std::string mode_id)
    : games_(std::move(games)), mode_id_(std::move(mode_id)) {
    games_->add(mode_id_);
}

GameHold& GameHold::operator=(GameHold&& other) noexcept {
    if (this == &other) return *this;
    release();
    games_ = std::move(other.games_);
    mode_id_ = std::move(other.mode_id_);
    watch_ = std::move(other.watch_);
    game_ = std::move(other.game_);
    return *this;
}

void GameHold::release() {
    // The files first: until the count goes, this process does not look at them.
    game_ = UniqueFd();
    watch_ = UniqueFd();
    if (auto games = std::exchange(games_, nullptr)) games->remove(mode_id_);
}

namespace {

// A game's hold: its watch lock, as `patience` allows, and with `game` its
// game lock too.
Task<Result<GameHold>> hold_game(fs::path data_root, std::string mode_id, std::shared_ptr<SupervisedGames> games,
                                 Patience patience, bool game) {
    GameHold hold(std::move(games), mode_id);
    std::string waiting = patience == Patience::Looks ? looked_at(mode_id) : std::string();
    auto watch = co_await take_file_lock(watch_lock_path(data_root, mode_id), patience, std::move(waiting));
    if (!watch) co_return std::move(watch).error();
    if (!*watch) co_return game_elsewhere(mode_id);
    hold.set_watch(std::move(**watch));
    if (!game) co_return std::move(hold);
    auto lock = co_await take_file_lock(game_lock_path(data_root, mode_id), patience, {});
    if (!lock) co_return std::move(lock).error();
    if (!*lock) co_return game_elsewhere(mode_id);
    hold.set_game(std::move(**lock));
    co_return std::move(hold);
}

}  // namespace

Task<Result<GameHold>> hold_game_file(fs::path data_root, std::string mode_id, std::shared_ptr<SupervisedGames> games) {
    co_return co_await hold_game(std::move(data_root), std::move(mode_id), std::move(games), Patience::Any, true);
}

Task<Result<GameHold>> hold_game_watch(fs::path data_root, std::string mode_id, std::shared_ptr<SupervisedGames> games) {
    co_return co_await hold_game(std::move(data_root), std::move(mode_id), std::move(games), Patience::Looks, false);
}

bool game_runs_in_other_process(const fs::path& data_root, const std::string& mode_id) {
    for (const fs::path& path : {game_lock_path(data_root, mode_id), watch_lock_path(data_root, mode_id)}) {
        auto file = open_lock_file(path);
        if (!file) continue;
        // A shared lock: two processes looking at once never see each other as the game.
        auto taken = take_lock_now(file->get(), path, LOCK_SH);
        if (taken && !*taken) return true;
    }
    return false;
}

bool any_game_runs(const fs::path& data_root, const SupervisedGames& games) {
    if (!games.empty()) return true;
    for (const auto& mode_id : modes_with_lock_files(data_root))
        if (game_runs_in_other_process(data_root, mode_id)) return true;
    return false;
}

std::vector<std::string> modes_with_lock_files(const fs::path& data_root) {
    std::vector<std::string> modes;
    std::error_code ec;
    for (auto it = fs::directory_iterator(locks_dir(data_root), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // "<mode id>.lock", "<mode id>.game.lock" and "<mode id>.watch.lock":
        // the mode id is what stands before the first '.'.
        if (!name.ends_with(".lock")) continue;
        std::string mode = name.substr(0, name.find('.'));
        if (!mode.empty() && std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(std::move(mode));
    }
    std::sort(modes.begin(), modes.end());
    return modes;
}

Task<Result<EveryModeHold>> hold_every_mode_file(fs::path data_root, std::vector<std::string> mode_ids,
                                                 std::vector<AsyncMutex::Guard> held) {
    EveryModeHold every;
    for (std::size_t i = 0; i < mode_ids.size(); ++i) {
        const std::string& mode_id = mode_ids[i];
        auto mode = co_await take_file_lock(mode_lock_path(data_root, mode_id), Patience::None, {});
        if (!mode) co_return std::move(mode).error();
        if (!*mode) co_return held_elsewhere(mode_id);
        every.modes.emplace_back(std::move(held[i]), std::move(**mode));
        for (const fs::path& path : {watch_lock_path(data_root, mode_id), game_lock_path(data_root, mode_id)}) {
            auto game = co_await take_file_lock(path, Patience::Looks, looked_at(mode_id));
            if (!game) co_return std::move(game).error();
            if (!*game) co_return game_elsewhere(mode_id);
            every.games.push_back(std::move(**game));
        }
    }
    co_return std::move(every);
}

}  // namespace corv
