// The one job or game of the launcher. An install, a repair, an uninstall, a
// play preparation, the take-over of a game left running or the data purge
// holds the slot `Busy`; the game a play starts holds it `Running`. Every
// operation takes the slot's lock for its own duration only; work that holds
// the slot or a mode's instance lock goes through `JobGuard` (job_guard.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/state/locked.hpp"

namespace corv {
// The record of a running game process that the launcher watches.
class TrackedGame;
}  // namespace corv

namespace corv::app {

// A game exit reported while the play task had not yet registered the game.
struct EarlyExit {
    std::optional<std::string> report;
    std::optional<std::int32_t> exit_code;
    friend bool operator==(const EarlyExit&, const EarlyExit&) = default;
};

// The work that meets the game slot. The first six claim it; the others work
// beside it and only look at it (`JobGuard` has the rules of each).
enum class JobKind { Install, Repair, Play, Uninstall, TakeOver, Purge, Update, Import, ModsChange };

struct GameSlot {
    struct Idle {};
    struct Busy {
        std::string mode;  // empty for the purge, which is of no mode
        std::optional<EarlyExit> early_exit;
        JobKind job = JobKind::Install;
    };
    struct Running {
        std::string mode;
        std::shared_ptr<TrackedGame> game;
        std::shared_ptr<std::atomic<bool>> stop_requested;
    };

    std::variant<Idle, Busy, Running> value;
};

using GameSlotCell = Locked<GameSlot>;

// What occupies the slot, the mode text copied; for the purge, which has no
// mode, the name the player is told ("data purge").
struct SlotState {
    enum class Kind { Idle, Busy, Running };
    Kind kind = Kind::Idle;
    std::string mode;

    bool idle() const { return kind == Kind::Idle; }
    friend bool operator==(const SlotState&, const SlotState&) = default;
};

SlotState slot_state(const GameSlotCell& slot);
std::optional<std::string> running_mode(const GameSlotCell& slot);
std::optional<std::string> busy_mode(const GameSlotCell& slot);

// The only way from Idle to Busy. Gives nothing when the slot was claimed for
// `job` of `mode`; otherwise what occupies it, and nothing changes.
std::optional<SlotState> try_begin_job(GameSlotCell& slot, std::string_view mode, JobKind job = JobKind::Install);

// Back to Idle, whatever the slot held.
void clear_slot(GameSlotCell& slot);

struct GameStopHandle {
    std::shared_ptr<TrackedGame> game;
    std::shared_ptr<std::atomic<bool>> stop_requested;
};
std::optional<GameStopHandle> game_stop_handle(const GameSlotCell& slot);

enum class SlotEnd { Ended, RecordedWhileBusy, NothingRunning };

// A game process ended. Running: the slot becomes Idle. Busy: the exit is
// kept in the slot (replacing an earlier one) for the play task to find when
// it registers the game. Idle: the report is dropped.
SlotEnd end_game_slot(GameSlotCell& slot, std::optional<std::int32_t> exit_code, std::optional<std::string> report);

}  // namespace corv::app
