/*
 * A game's events enter through the sink from new_game_log_forwarder: output lines go into a queue
 * that a separate thread drains in batches towards the console, and error lines are also kept in a
 * short tail. The exit event turns that tail into a crash text when needed, settles the game slot
 * and announces the stopped state. install_running_game moves a claimed slot to running and opens
 * the game's gate last, which orders the two announcements. take_over_running_game sends a
 * recorded game through the same handler and slot steps, so it needs the application state to be
 * in place already.
 */
#include "app/logs/game_session.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/commands/events.hpp"
#include "app/state/job_guard.hpp"
#include "core/launcher/launcher.hpp"
#include "core/launch/running.hpp"
#include "core/log.hpp"
#include "core/modes/manifest.hpp"

namespace corv::app {
namespace {

constexpr std::string_view kCommandsTarget = "corv_launcher_lib::commands";
constexpr std::string_view kLogsTarget = "corv_launcher_lib::logs";

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // The early return above guarantees a character that is not blank, so the second search always
    // finds one.
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// At most `limit` characters, never cutting one apart.
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. With limit 1, "éa"
        // (C3 A9 61) counts C3, skips A9, and stops at 61, which returns both bytes of "é".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == limit) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

// The lines on their way to the console window; the forwarder drains them.
struct ConsoleQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<GameLogLine> lines;
    bool closed = false;
};

// Runs on a thread of its own for one game: a batch leaves once it holds
// `kConsoleBatchLines` lines or `kConsoleBatchWindow` after its first line,
// and the last lines still leave after the handler closed the queue.
void forward_game_log(std::weak_ptr<App> weak_app, std::shared_ptr<ConsoleQueue> queue) {
    std::unique_lock lock(queue->mutex);
    for (;;) {
        queue->wake.wait(lock, [&] { return !queue->lines.empty() || queue->closed; });
        // The wait ended with no lines, so the queue is closed and drained; nothing more can
        // arrive because the handler that fills it is gone.
        if (queue->lines.empty()) return;
        // Waits for company for the first line, but leaves at once when the batch is already full
        // or the queue closed. A backlog of 1200 lines goes out as 500, 500 and then 200, only the
        // last of them waiting out the window.
        queue->wake.wait_until(lock, std::chrono::steady_clock::now() + kConsoleBatchWindow,
                               [&] { return queue->lines.size() >= kConsoleBatchLines || queue->closed; });
        std::size_t n = std::min(queue->lines.size(), kConsoleBatchLines);
        std::vector<GameLogLine> batch(std::make_move_iterator(queue->lines.begin()),
                                       std::make_move_iterator(queue->lines.begin() + static_cast<std::ptrdiff_t>(n)));
        queue->lines.erase(queue->lines.begin(), queue->lines.begin() + static_cast<std::ptrdiff_t>(n));
        // Emitting happens without the lock, so a slow delivery does not hold up the threads that
        // add lines.
        lock.unlock();
        // No console window open: the shell delivers to nobody, which is fine.
        if (auto app = weak_app.lock()) {
            auto emitted = emit<events::GameLog>(app->shell(), batch);
            if (!emitted)
                log::warn(kLogsTarget, fmt::format("cannot deliver {} game log lines: {}", batch.size(), emitted.error()));
        }
        lock.lock();
    }
}

// State of one game's run, shared by the copies of its sink. The tail and the queue have separate
// locks, which are never held together.
class GameLogHandler {
public:
    GameLogHandler(const std::shared_ptr<App>& app, std::string mode_id, std::shared_ptr<std::atomic<bool>> stop_requested,
                   bool adopted)
        : app_(app), mode_id_(std::move(mode_id)), stop_requested_(std::move(stop_requested)), adopted_(adopted) {
        // The detached thread may outlive this handler, so it is given its own share of the queue
        // and only a weak reference to the application, never `this`.
        std::thread(forward_game_log, app_, queue_).detach();
    }
    // Runs when the last copy of the sink goes; closing the queue is what lets the forwarding
    // thread end.
    ~GameLogHandler() {
        {
            std::lock_guard lock(queue_->mutex);
            queue_->closed = true;
        }
        queue_->wake.notify_one();
    }

    void on_event(const GameEvent& event) {
        switch (event.kind) {
            case GameEvent::Kind::Stdout: send("stdout", event.line); break;
            case GameEvent::Kind::Stderr: {
                {
                    std::lock_guard lock(tail_mutex_);
                    // Dropping the oldest line first keeps the tail at kTailLines: the 61st line
                    // pushes out the first.
                    if (tail_.size() == kTailLines) tail_.pop_front();
                    tail_.push_back(event.line);
                }
                send("stderr", event.line);
                break;
            }
            case GameEvent::Kind::Exited: on_exit(event.exit_code); break;
        }
    }

private:
    void send(const char* stream, const std::string& line) {
        {
            std::lock_guard lock(queue_->mutex);
            queue_->lines.push_back(GameLogLine{stream, line});
        }
        queue_->wake.notify_one();
    }

    void on_exit(std::optional<std::int32_t> exit_code) {
        std::vector<std::string> tail;
        {
            std::lock_guard lock(tail_mutex_);
            tail.assign(tail_.begin(), tail_.end());
        }
        // The flag is set before the kill is requested, so the exit of a stopped game finds it
        // true here.
        const bool stopped = stop_requested_ && stop_requested_->load();
        std::optional<std::string> crash;
        // An absent code also differs from 0, so it counts as a crash unless the game was adopted,
        // whose code is never known. Code 0 gives no crash, code 1 gives one, and a requested stop
        // gives none whatever the code.
        if (!stopped && exit_code != 0 && !(!exit_code && adopted_)) {
            crash = exit_report(tail, exit_code);
            log::error(kCommandsTarget, fmt::format("game exited on its own ({}): {}", mode_id_, *crash));
        }
        // The application or its state may already be gone when the exit arrives. The crash has
        // been logged by then, and there is no slot left to settle.
        auto app = app_.lock();
        auto state = app ? app->state() : nullptr;
        if (!state) return;
        switch (end_game_slot(state->game, exit_code, crash)) {
            case SlotEnd::Ended: {
                std::optional<CommandError> error;
                if (crash) error = CommandError{"game_crashed", *crash};
                emit_game_state(*app, mode_id_, GameState::Stopped, exit_code, std::move(error));
                break;
            }
            case SlotEnd::RecordedWhileBusy: break;  // the play task announces it
            case SlotEnd::NothingRunning:
                log::warn(kCommandsTarget, fmt::format("exit of {} reported with nothing running", mode_id_));
                break;
        }
    }

    std::weak_ptr<App> app_;
    const std::string mode_id_;
    const std::shared_ptr<std::atomic<bool>> stop_requested_;
    const bool adopted_;
    std::shared_ptr<ConsoleQueue> queue_ = std::make_shared<ConsoleQueue>();
    std::mutex tail_mutex_;
    std::deque<std::string> tail_;
};

}  // namespace

// Scans the tail once from oldest to newest, then shortens the chosen line. Blank lines are
// skipped, and an empty or unhelpful tail falls back to the exit code.
std::string exit_report(const std::vector<std::string>& tail, std::optional<std::int32_t> exit_code) {
    constexpr std::string_view kCausedBy = "Caused by:";
    std::optional<std::string_view> cause, error_line;
    for (const std::string& raw : tail) {
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        if (line.starts_with(kCausedBy)) {
            // Overwritten by each later match, so the last cause in the tail wins, whereas
            // error_line keeps its first match.
            cause = trim(line.substr(kCausedBy.size()));
        } else if (!error_line && (line.starts_with("Error") || line.starts_with("Exception in thread") ||
                                   line.find("Exception:") != std::string_view::npos ||
                                   line.find("Error:") != std::string_view::npos)) {
            error_line = line;
        }
    }
    std::optional<std::string_view> chosen = cause ? cause : error_line;
    if (!chosen) {
        if (exit_code) return fmt::format("le jeu s'est fermé avec le code {}", *exit_code);
        return "le jeu s'est fermé sans code de sortie";
    }
    std::string_view head = *chosen, rest;
    // Splitting off the message first keeps its dots out of the package search below.
    // "java.lang.IllegalStateException: a.b failed" gives the head
    // "java.lang.IllegalStateException" and the rest "a.b failed", and so "IllegalStateException:
    // a.b failed".
    if (auto colon = chosen->find(": "); colon != std::string_view::npos) {
        head = chosen->substr(0, colon);
        rest = chosen->substr(colon + 2);
    }
    if (auto dot = head.rfind('.'); dot != std::string_view::npos) head = head.substr(dot + 1);
    std::string text(head);
    if (!rest.empty()) text.append(": ").append(rest);
    return first_chars(text, kCrashTextChars);
}

GameEventSink new_game_log_forwarder(const std::shared_ptr<App>& app, std::string mode_id,
                                     std::shared_ptr<std::atomic<bool>> stop_requested, bool adopted) {
    // Held by shared pointer so that copies of the sink feed one tail and one queue.
    auto handler = std::make_shared<GameLogHandler>(app, std::move(mode_id), std::move(stop_requested), adopted);
    return [handler](const GameEvent& event) { handler->on_event(event); };
}

std::optional<EarlyExit> install_running_game(GameSlotCell& slot, std::shared_ptr<TrackedGame> game,
                                              std::shared_ptr<std::atomic<bool>> stop_requested,
                                              const std::function<void()>& announce_running) {
    // The check for an early exit and the move to Running happen in one visit to the slot, so an
    // exit cannot be recorded between them and be lost.
    auto early = slot.with([&](GameSlot& s) -> std::optional<EarlyExit> {
        auto* busy = std::get_if<GameSlot::Busy>(&s.value);
        // The empty EarlyExit carries no exit code, but it still keeps `running` from being
        // announced.
        if (!busy) return EarlyExit{};  // nobody claimed the slot for this game: it is not stored
        if (busy->early_exit) {
            // `busy` points into s.value, so the exit is moved out before the assignment to Idle
            // destroys it.
            auto exit = std::move(*busy->early_exit);
            s.value = GameSlot::Idle{};
            return exit;
        }
        s.value = GameSlot::Running{busy->mode, game, std::move(stop_requested)};
        return std::nullopt;
    });
    if (!early) announce_running();
    // Opened in any case: a game that was not stored reports to a handler
    // that finds nothing running, which only logs.
    game->open_gate();
    return early;
}

void stop_running_game(GameSlotCell& slot) {
    auto handle = game_stop_handle(slot);
    if (!handle) return;
    // Set before the kill: in the other order the exit could be handled first and be reported as a
    // crash.
    if (handle->stop_requested) handle->stop_requested->store(true);
    if (handle->game) handle->game->request_stop();
}

GameClosing closing_of_run(std::filesystem::path data_root, std::string mode_id, std::uint64_t started_ms,
                           GameHold hold) {
    // Copies of the returned closure share this one hold, so releasing it through any of them
    // releases it for all.
    auto held = std::make_shared<GameHold>(std::move(hold));
    return [data_root = std::move(data_root), mode_id = std::move(mode_id), started_ms, held] {
        record_game_end(data_root, mode_id, started_ms);
        held->release();
    };
}

void take_over_running_game(const std::shared_ptr<App>& app) {
    auto state = app->state();
    const std::filesystem::path& root = state->launcher.data_root;
    auto record = read_running_game(root);
    // The mode id names the game's lock files: a record naming no mode is nobody's game.
    if (!record || !modes::is_valid_mode_id(record->modeId)) return;
    // The slot is claimed before the game is looked for, because install_running_game stores a
    // game only in a Busy slot. A failed claim leaves the record as it is.
    auto claim = JobGuard::begin(state, JobKind::TakeOver, record->modeId);
    if (!claim) return;
    // Refused while another launcher process watches the game.
    auto hold = app->runtime().block_on(state->launcher.hold_game_taken_over(record->modeId));
    if (!hold) {
        log::info(kCommandsTarget, fmt::format("the game of {} is not taken over: {}", record->modeId, hold.error().message()));
        return;
    }
    auto stop_requested = std::make_shared<std::atomic<bool>>(false);
    // Marked as adopted, so an exit without a code is not taken for a crash.
    auto handler = new_game_log_forwarder(app, record->modeId, stop_requested, true);
    auto taken = reattach_game(*record, root, std::move(handler),
                               closing_of_run(root, record->modeId, record->startedMs, std::move(*hold)));
    if (!taken) {
        log::info(kCommandsTarget, fmt::format("the game of {} (pid {}) is gone", record->modeId, record->pid));
        return;
    }
    log::info(kCommandsTarget, fmt::format("taking over the game of {} (pid {})", record->modeId, record->pid));
    // The watcher starts before the game is stored; the gate, opened in install_running_game,
    // holds its exit report back until the slot is settled.
    app->spawn(std::move(taken->watcher), "game watcher");
    // From here the slot is the game's: its end frees it.
    claim->keep_slot();
    auto announce = [&] { emit_game_state(*app, record->modeId, GameState::Running, std::nullopt, std::nullopt); };
    // An exit given back here was never announced by the handler, so the stopped state is sent
    // from here, with no crash error and without a `running` before it.
    if (auto early = install_running_game(state->game, taken->game, stop_requested, announce))
        emit_game_state(*app, record->modeId, GameState::Stopped, early->exit_code, std::nullopt);
}

}  // namespace corv::app
