// The one way work takes the game slot and a mode's instance lock. The
// launcher takes them in one order: the slot first (claimed by a job, or
// looked at by work that runs beside the jobs), then the mode's lock. Work
// beside the slot looks at it again once it holds the lock, since a job or a
// play may have claimed the slot while it waited. The guard gives back what
// it holds, the lock then the slot, on every road out: a refusal, an error, a
// coroutine torn down while it waits, an exception.
//
//   auto guard = JobGuard::begin(state, JobKind::Import, mode_id);   // the slot
//   if (!guard) co_return refusal_error(guard.error());               // (commands/checks.hpp)
//   if (auto held = co_await guard->lock_mode(); !held)              // the lock, the slot again
//       co_return refusal_error(held.error());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/state/game_slot.hpp"
#include "core/error.hpp"
#include "core/launcher/instance_hold.hpp"
#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

class JobGuard {
public:
    // Why the work cannot begin or go on.
    struct Refusal {
        enum class Why { Slot, Mode, Failed };
        Why why = Why::Slot;
        // Slot: what occupies the slot. Mode: the mode, held by work beside
        // the slot (a background update, an import), told as a job of it.
        SlotState occupied;
        // Failed: why the mode could not be held: `busy` while another
        // launcher process holds it, or a lock file that does not open.
        std::optional<CoreError> error;
        friend bool operator==(const Refusal& a, const Refusal& b);
    };

    // Whether work of `kind` (one that works beside the slot) may go on with
    // `slot` occupied as it is: a refusal, or nothing.
    static std::optional<Refusal> look_beside(JobKind kind, const SlotState& slot);

    // The first step, taken at once: a job's claim of the slot (`Busy` for
    // `mode`; the purge names no mode), or the look of work beside the slot.
    // The mode's game run by another launcher process occupies the slot as a
    // game of this process would (`Launcher::game_runs_elsewhere`), except
    // for the take-over of that game, whose own hold meets another watcher.
    static Result<JobGuard, Refusal> begin(std::shared_ptr<AppState> state, JobKind kind, std::string mode = {});

    // The mode's instance lock, as the kind takes it: waited for, or taken
    // only when free (uninstall, background update), together with its file
    // lock against other launcher processes (`Launcher::hold_instance`); the
    // purge waits for the lock of every mode inside this process, then tries
    // every mode's file locks (`Launcher::hold_every_mode`). Then the slot is
    // looked at again, with the mode's game run by another launcher process
    // as if it ran here (`begin` looks at it too). A refusal gives back
    // everything the guard held.
    Task<Result<void, Refusal>> lock_mode();

    // Whether the mode's own game ran when the slot was last looked at: a
    // mods change then only marks the mods for the game's next launch.
    bool own_game_runs() const { return own_game_runs_; }
    JobKind kind() const { return kind_; }

    // Gives back the lock now and keeps the slot (a started game needs its
    // mode no longer).
    void unlock_mode();
    // Gives back the lock, then the slot when the guard claimed it.
    void release();
    // The slot is no longer the guard's to give back: a started game's end
    // frees it, and after a purge it stays taken until the launcher exits.
    void keep_slot();

    JobGuard() = default;
    JobGuard(JobGuard&& other) noexcept;
    JobGuard& operator=(JobGuard&& other) noexcept;
    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;
    ~JobGuard() { release(); }

private:
    JobGuard(std::shared_ptr<AppState> state, JobKind kind, std::string mode);
    // Looks at the slot for work beside it: a refusal, or nothing when it may go on.
    std::optional<Refusal> look();
    // The mode's game, when another launcher process supervises it: what
    // occupies the slot for this work, as a game of this process would.
    std::optional<SlotState> game_elsewhere() const;

    std::shared_ptr<AppState> state_;
    JobKind kind_ = JobKind::Install;
    std::string mode_;
    bool claimed_ = false;
    bool own_game_runs_ = false;
    std::optional<InstanceHold> hold_;    // the mode's
    std::optional<EveryModeHold> every_;  // every mode's, for the purge
};

}  // namespace corv::app
