// The application's end of a game's supervision: the console feed, the
// crash text, the exit that frees the game slot and announces the stopped
// state, the stop, and the take-over at start of a game an earlier launcher
// process left running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/app.hpp"
#include "app/state/game_slot.hpp"
#include "core/launch/process.hpp"
#include "core/launcher/instance_hold.hpp"

namespace corv::app {

// Standard error lines kept for the crash text.
inline constexpr std::size_t kTailLines = 60;
// A console batch: at most this many lines, or what arrived this long after its first line.
inline constexpr std::size_t kConsoleBatchLines = 500;
inline constexpr std::chrono::milliseconds kConsoleBatchWindow{50};
inline constexpr std::size_t kCrashTextChars = 300;

// The short crash text of a game that ended on its own, from its last
// standard error lines (oldest first): the newest "Caused by:" cause, else
// the oldest error line, shortened to "SimpleName: message"; without either,
// a sentence with the exit code.
std::string exit_report(const std::vector<std::string>& tail, std::optional<std::int32_t> exit_code);

// The handler of one game's events: lines go to the console window in
// batches (`corv://game-log`), standard error lines also to the tail; the
// exit frees the game slot and announces the stopped state, with
// "game_crashed" and the crash text when the game ended on its own badly.
// `adopted`: a game taken over at start, whose exit status is never known.
GameEventSink new_game_log_forwarder(const std::shared_ptr<App>& app, std::string mode_id,
                                     std::shared_ptr<std::atomic<bool>> stop_requested, bool adopted);

// Stores a started (or taken-over) game in the slot its job claimed, calls
// `announce_running` (outside the slot's lock), and only then lets its exit
// be reported: `running` always reaches the front-end before `stopped`, also
// for a game that ends at once. When its exit was already reported while the
// slot was still claimed, the slot goes idle, nothing is announced, and that
// exit is given back for the caller to announce.
std::optional<EarlyExit> install_running_game(GameSlotCell& slot, std::shared_ptr<TrackedGame> game,
                                              std::shared_ptr<std::atomic<bool>> stop_requested,
                                              const std::function<void()>& announce_running);

// The body of `stop_game`: marks the stop as asked for and has the game
// killed; returns at once (the stopped state follows from the exit). Does
// nothing when no game runs.
void stop_running_game(GameSlotCell& slot);

// What closes a run of the mode's game: its end recorded (`record_game_end`)
// under the game's hold, which goes once that is written.
GameClosing closing_of_run(std::filesystem::path data_root, std::string mode_id, std::uint64_t started_ms,
                           GameHold hold);

// At start: a game recorded in running.json whose process is still the game
// (same start time, a program under the launcher's Java runtimes) is watched
// again, under its watch lock, and announced running; otherwise the record
// is dropped. A game another launcher process watches is left to it.
// Blocks until then; never called from the runtime's threads.
void take_over_running_game(const std::shared_ptr<App>& app);

}  // namespace corv::app
