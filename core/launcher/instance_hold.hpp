// A mode held against every launcher process on the same data folder (a
// second window, `corv-cmd`), through three exclusive file locks (flock) in
// "<data>/locks/":
// - "<mode id>.lock", held with the mode's lock inside this process by a job
//   that writes its instance or its staging folder;
// - "<mode id>.game.lock", the game's own: taken by the process about to
//   start the game and handed to the game as one of its descriptors, so that
//   it stays held for as long as the game runs, whichever process watches
//   the game, and when none does (its launcher killed, or quit);
// - "<mode id>.watch.lock", held by the process that watches the game, from
//   just before the game starts (or from the take-over, for a process that
//   took the game over when it started) until the game's end is recorded;
//   never handed to the game, so a launcher that starts finds it free once
//   the watcher is gone, and takes the game over.
// A job of another process that holds the mode looks at the last two and
// meets the game as it would meet a game of its own process (refused, or the
// change left for the next launch).
//
// The kernel lets go of a file lock once every descriptor of its opening is
// closed, `kill -9` included, so a dead process never strands a mode, and
// the game lock stays with the game when its launcher dies. For the same
// reason a hold lets go by closing its descriptor, never by an unlock: an
// unlock through the launcher's copy of the game lock would let go for the
// game too. The lock files stand outside the instance, so an uninstall
// removes the instance while it holds the mode, and only the data purge,
// holding every one of them, removes them: a process that opened a removed
// lock file would hold a lock no other process sees. A file lock belongs to one opening of the file, so it also keeps two
// openings in one process apart: each hold opens the file anew, the lock
// inside the process keeps two holds of this process from meeting on
// "<mode id>.lock", and this process never looks at the locks of a game it
// watches itself.
//
// A look is a shared lock taken and given back at once; a hold is an
// exclusive one. What waits only for looks (the take-over, the purge) tells
// the two apart by a shared try: granted beside looks, refused by a hold.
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

#include "core/fs/file_lock.hpp"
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

// The modes whose game this process watches.
class SupervisedGames {
public:
    void add(const std::string& mode_id);
    void remove(const std::string& mode_id);
    bool contains(const std::string& mode_id) const;
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::multiset<std::string> modes_;
};

// A watched game's hold on its mode: the watch lock, the game lock when this
// process starts the game, and the mode counted in this process's
// `SupervisedGames`. Move-only; `release` (or dropping it) closes the file
// locks, then lets go of the count.
class GameHold {
public:
    GameHold() = default;
    // Counts `mode_id` in `games` until it is released; the file locks follow.
    GameHold(std::shared_ptr<SupervisedGames> games, std::string mode_id);
    GameHold(GameHold&& other) noexcept = default;
    GameHold& operator=(GameHold&& other) noexcept;
    GameHold(const GameHold&) = delete;
    GameHold& operator=(const GameHold&) = delete;
    ~GameHold() { release(); }

    void set_watch(UniqueFd file) { watch_ = std::move(file); }
    void set_game(UniqueFd file) { game_ = std::move(file); }
    // The game lock's descriptor, for the game to inherit; -1 for a game
    // taken over, which holds its own.
    int game_lock() const { return game_.get(); }
    void release();

private:
    std::shared_ptr<SupervisedGames> games_;
    std::string mode_id_;
    UniqueFd watch_;
    UniqueFd game_;
};

// The watch and game locks of `mode_id` for the game this process is about
// to start, counted in `games` first so that this process never sees its
// own game as another's. Another process's look lasts a moment: it is waited
// for within `kOtherProcessWait`; past that (a game another process runs or
// watches) `Busy` "the game of {id} runs in another Corvath process; close
// it first".
Task<Result<GameHold>> hold_game_file(std::filesystem::path data_root, std::string mode_id,
                                      std::shared_ptr<SupervisedGames> games);
// The watch lock alone, for a game taken over at start, which holds its game
// lock itself. Another process's looks are waited for within
// `kOtherProcessWait`; a process that watches the game is the same `Busy` at
// once.
Task<Result<GameHold>> hold_game_watch(std::filesystem::path data_root, std::string mode_id,
                                       std::shared_ptr<SupervisedGames> games);

// Whether the game of `mode_id` runs, or its end is not recorded yet, in a
// process other than this one: its game lock or its watch lock held by
// another opening, looked at through a shared lock of each, taken and given
// back at once. A lock file that cannot be opened reads as no game: the job
// then meets the same folder in its mode's hold.
bool game_runs_in_other_process(const std::filesystem::path& data_root, const std::string& mode_id);

// Whether any game of the data folder runs: one this process watches
// (`games`), or one another process runs or watches, as
// `game_runs_in_other_process` looks at it, for every mode with lock files.
bool any_game_runs(const std::filesystem::path& data_root, const SupervisedGames& games);

// Every mode's file locks, for the data purge.
struct EveryModeHold {
    std::vector<InstanceHold> modes;
    std::vector<UniqueFd> games;  // the game and watch locks
};

// The modes that have a lock file in "<data>/locks", sorted; none when there
// is no such folder.
std::vector<std::string> modes_with_lock_files(const std::filesystem::path& data_root);

// The three file locks of each mode in `held` (its lock inside this process,
// in the same order, already held): the mode's lock tried once, the game and
// watch locks past other processes' looks (waited for within
// `kOtherProcessWait`). A mode another process holds is `Busy` "mode {id} is
// being changed by another Corvath process; try again when it is done", a
// game another process runs or watches `Busy` "the game of {id} runs in
// another Corvath process; close it first"; everything is then given back.
Task<Result<EveryModeHold>> hold_every_mode_file(std::filesystem::path data_root, std::vector<std::string> mode_ids,
                                                 std::vector<AsyncMutex::Guard> held);

}  // namespace corv
