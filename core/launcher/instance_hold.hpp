// A mode held against every launcher process on the same data folder (a
// second window, `corv-cmd`), through two exclusive file locks (flock) in
// "<data>/locks/":
// - "<mode id>.lock", held with the mode's lock inside this process by a job
//   that writes its instance or its staging folder;
// - "<mode id>.game.lock", held by the process that supervises the mode's
//   game, from just before the game starts until its end is recorded. A job
//   of another process that holds the mode looks at it and meets the game as
//   it would meet a game of its own process (refused, or the change left for
//   the next launch).
//
// The kernel lets go of a file lock when its holder dies, `kill -9`
// included, so a dead process never strands a mode. The lock files stand
// outside the instance, so an uninstall removes the instance while it holds
// the mode, and nothing removes them: a process that opened a removed lock
// file would hold a lock no other process sees. A file lock belongs to one
// opening of the file, so it also keeps two openings in one process apart:
// each hold opens the file anew, the lock inside the process keeps two holds
// of this process from meeting on "<mode id>.lock", and this process never
// looks at the game lock of a game it supervises itself.
//
// A file system that keeps no file locks (NFS without its lock daemon) gets
// one warning per process; the holds then keep only this process's jobs apart.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fs/inside.hpp"
#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/task.hpp"

namespace corv {

// How long a job that waits its turn waits for another process to let go of
// the mode, and how often it looks, before it answers `busy`.
inline constexpr std::chrono::seconds kOtherProcessWait{5};
inline constexpr std::chrono::milliseconds kOtherProcessPoll{100};

// How a job meets a mode someone holds.
enum class InstanceWait {
    Wait,  // its turn in this process, then at most `kOtherProcessWait` for another
    Try,   // only a mode free at once
};

// What a refused flock means, from its errno.
enum class FlockRefusal {
    HeldElsewhere,  // another opening holds the lock
    NoLocks,        // the file system keeps no file locks: carry on without
    Failed,         // an error of its own
};
FlockRefusal flock_refusal(int error);

// Both locks of one mode; dropping it lets go of the file lock, then of the
// lock inside the process. Move-only.
class InstanceHold {
public:
    InstanceHold() = default;
    InstanceHold(AsyncMutex::Guard in_process, UniqueFd file) : in_process_(std::move(in_process)), file_(std::move(file)) {}

private:
    // Declared in this order so that the file lock goes first: the next
    // holder inside this process then finds the file free.
    AsyncMutex::Guard in_process_;
    UniqueFd file_;
};

// The mode's file lock on top of `in_process`, the mode's lock inside this
// process, already held. Another process holding the mode is `Busy` "mode
// {id} is being changed by another Corvath process; try again when it is
// done": at once for `Try`, after `kOtherProcessWait` for `Wait`. A lock file
// that cannot be opened is `Io`. On a failure `in_process` is given back.
Task<Result<InstanceHold>> hold_instance_file(std::filesystem::path data_root, std::string mode_id,
                                              AsyncMutex::Guard in_process, InstanceWait wait);

// The modes whose game this process supervises.
class SupervisedGames {
public:
    void add(const std::string& mode_id);
    void remove(const std::string& mode_id);
    bool contains(const std::string& mode_id) const;

private:
    mutable std::mutex mutex_;
    std::multiset<std::string> modes_;
};

// A supervised game's hold on its mode: the game lock, and the mode counted
// in this process's `SupervisedGames`. Move-only; `release` (or dropping it)
// lets go of the file lock, then of the count.
class GameHold {
public:
    GameHold() = default;
    // Counts `mode_id` in `games` until it is released; the file lock follows.
    GameHold(std::shared_ptr<SupervisedGames> games, std::string mode_id);
    GameHold(GameHold&& other) noexcept = default;
    GameHold& operator=(GameHold&& other) noexcept;
    GameHold(const GameHold&) = delete;
    GameHold& operator=(const GameHold&) = delete;
    ~GameHold() { release(); }

    void set_file(UniqueFd file) { file_ = std::move(file); }
    void release();

private:
    std::shared_ptr<SupervisedGames> games_;
    std::string mode_id_;
    UniqueFd file_;
};

// The game lock of `mode_id` for the game this process is about to start,
// counted in `games` first so that this process never sees its own game as
// another's. Another process's look lasts a moment: it is waited for within
// `kOtherProcessWait`; past that (a game another process supervises) `Busy`
// "the game of {id} runs in another Corvath process; close it first".
Task<Result<GameHold>> hold_game_file(std::filesystem::path data_root, std::string mode_id,
                                      std::shared_ptr<SupervisedGames> games);
// The same, tried once and at once, for a game taken over at start.
Result<GameHold> try_hold_game_file(const std::filesystem::path& data_root, const std::string& mode_id,
                                    std::shared_ptr<SupervisedGames> games);

// Whether another launcher process supervises the game of `mode_id`, looked
// at through a shared lock taken and given back at once. A lock file that
// cannot be opened reads as no game: the job then meets the same file in its
// mode's hold.
bool game_runs_in_other_process(const std::filesystem::path& data_root, const std::string& mode_id);

// Every mode's file locks, for the data purge.
struct EveryModeHold {
    std::vector<InstanceHold> modes;
    std::vector<UniqueFd> games;
};

// The modes that have a lock file in "<data>/locks", sorted; none when there
// is no such folder.
std::vector<std::string> modes_with_lock_files(const std::filesystem::path& data_root);

// Both file locks of each mode in `held` (its lock inside this process, in
// the same order, already held), tried once: a mode another process holds
// is `Busy` "mode {id} is being changed by another Corvath process; try again
// when it is done", a game another process supervises `Busy` "the game of
// {id} runs in another Corvath process; close it first"; everything is then
// given back.
Task<Result<EveryModeHold>> hold_every_mode_file(std::filesystem::path data_root, std::vector<std::string> mode_ids,
                                                 std::vector<AsyncMutex::Guard> held);

}  // namespace corv
