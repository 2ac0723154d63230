// The game process: started from its command line, its two output streams
// turned into line events, its end reported once, and its stop. A game left
// running by an earlier launcher is taken over by its process id.
//
// A game outlives the launcher: nothing here kills it when the launcher quits
// or drops its handle; only a stop request does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "core/fs/inside.hpp"
#include "core/launch/command.hpp"
#include "core/launch/running.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"
#include "core/system/system.hpp"

namespace corv {

struct GameEvent {
    enum class Kind { Stdout, Stderr, Exited };
    Kind kind = Kind::Stdout;
    std::string line;                      // Stdout and Stderr
    std::optional<std::int32_t> exit_code;  // Exited: only after a normal exit
};

// Called from several tasks at once.
using GameEventSink = std::function<void(const GameEvent&)>;
// What closes a run once the game has ended, before its end is reported: run
// on the blocking pool, off the runtime's threads.
using GameClosing = std::function<void()>;

// Longest piece reported as one line; a longer line arrives in pieces.
inline constexpr std::size_t kMaxLineBytes = 65536;
// Once the game has exited, how long its output is still read: a process it
// started may hold the pipes open for ever.
inline constexpr std::chrono::seconds kOutputGrace{2};

// A started game process that nobody waited for yet.
struct GameChild {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd out;  // read ends of its standard output and standard error
    UniqueFd err;
    std::string secret;  // blanked out of every line it prints
};

// Where the game finds its mode's game lock (core/launcher/instance_hold.hpp),
// its version's hold (core/install/version_hold.hpp) and the hold of the
// runtime build it runs on (core/java/builds.hpp).
inline constexpr int kGameLockDescriptor = 3;
inline constexpr int kVersionHoldDescriptor = 4;
inline constexpr int kRuntimeHoldDescriptor = 5;

// The locks a game holds for as long as it runs: descriptors of the
// launcher's, -1 for none.
struct GameLocks {
    int game = -1;
    int version = -1;
    int runtime = -1;
};

// Starts the command: an argument vector, no shell; standard input from
// /dev/null, output and errors to pipes, the launcher's environment, a
// session of its own. No other descriptor of the launcher reaches it but
// its locks, as `kGameLockDescriptor`, `kVersionHoldDescriptor` and
// `kRuntimeHoldDescriptor`: the same openings, so the game holds them for as
// long as it runs. A program that is
// not there is `Antivirus` with its path; one that cannot be started
// otherwise is `Launch` "cannot start {program}: {why}" (a program whose
// interpreter is missing among them).
Result<GameChild> spawn_game(const launch::LaunchCommand& command, GameLocks locks = {});

// The launcher's handle on a running game, kept in the game slot.
class TrackedGame {
public:
    TrackedGame(std::uint32_t pid, CancellationToken stop, CancellationToken gate)
        : pid_(pid), stop_(std::move(stop)), gate_(std::move(gate)) {}
    ~TrackedGame() { open_gate(); }
    TrackedGame(const TrackedGame&) = delete;
    TrackedGame& operator=(const TrackedGame&) = delete;

    std::uint32_t pid() const { return pid_; }
    // Asks the watcher to kill the game; later calls do nothing more.
    void request_stop() const { stop_.cancel(); }
    // Lets the watcher report the exit: the game is stored where the exit
    // handling will look for it. Dropping the handle opens it too.
    void open_gate() const { gate_.cancel(); }

private:
    std::uint32_t pid_;
    CancellationToken stop_;
    CancellationToken gate_;
};

// The watcher's half of a tracked game.
struct TrackedGameWatch {
    CancellationToken stop;
    CancellationToken gate;
    GameEventSink sink;
    GameClosing closing;  // may be empty
};

std::pair<std::shared_ptr<TrackedGame>, TrackedGameWatch> new_tracked_game(std::uint32_t pid, GameEventSink sink,
                                                                           GameClosing closing = {});

// Reads the child's output into line events, waits for its end or a stop
// (then kills it), gives the output readers `kOutputGrace` after the end,
// and, once the gate is open, runs the closing, then reports Exited.
Task<void> watch_child_process(GameChild child, TrackedGameWatch watch);

// A game started and handed to its watcher; the watcher is not running yet.
struct StartedGame {
    std::shared_ptr<TrackedGame> game;
    std::uint32_t pid = 0;
    Task<void> watcher;  // for the caller to spawn on the runtime
};

// `spawn_game`, `new_tracked_game` and `watch_child_process` in one: what
// the play task does once it has the command line and the game's hold. The
// caller spawns the watcher, records running.json and stores the game in
// its slot (which opens the gate).
Result<StartedGame> start_game(const launch::LaunchCommand& command, GameEventSink sink, GameClosing closing = {},
                               GameLocks locks = {});

// A recorded game process, held through a pidfd, found to be still the game:
// the same start time and an executable in the runtime build it holds.
struct RecordedGame {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    UniqueFd pidfd;

    // SIGKILL through the pidfd: it reaches this process even if the id has
    // been reused since.
    void kill() const;
    // Waits up to `limit` for the process to end; whether it did.
    bool wait_exit(std::chrono::milliseconds limit) const;
};

// None when the process is gone, has another start time, or runs a program
// that does not lie in the runtime build it holds (`kRuntimeHoldDescriptor`),
// that build's own folder wherever it lies; one that holds no build (started
// by a release before games held their build) runs a program under
// <data>/shared/java. Such a process is never signalled nor watched.
std::optional<RecordedGame> open_recorded_game(const std::filesystem::path& data_root, const RecordedProcess& recorded);

// Watches a game this launcher did not start (no exit status): it ends
// without exit code, also after a stop, at the latest 10 s after the kill.
Task<void> watch_adopted_process(RecordedGame game, TrackedGameWatch watch);

// The end of a run: removes its record from running.json and adds the time
// since `started_ms` to the mode's play time (a failure is logged). Blocking.
void record_game_end(const std::filesystem::path& data_root, const std::string& mode_id, std::uint64_t started_ms);

// A game recorded in running.json, taken over: the tracked game and the
// watcher to start, or none (the record is then removed) when the recorded
// process is no longer the game.
struct ReattachedGame {
    std::shared_ptr<TrackedGame> game;
    Task<void> watcher;
};
std::optional<ReattachedGame> reattach_game(const RunningGame& record, const std::filesystem::path& data_root,
                                            GameEventSink handler, GameClosing closing);

}  // namespace corv
