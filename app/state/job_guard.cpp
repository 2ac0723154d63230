#include "app/state/job_guard.hpp"

#include <utility>

#include "core/launcher/launcher.hpp"

namespace corv::app {
namespace {

enum class ModeLock {
    None,   // the work needs no mode's lock
    Wait,   // waits its turn for the mode
    Try,    // only when the mode is free at once
    Every,  // waits for every mode
};

// How each kind of work meets the slot and the instance locks: which work
// may run beside which.
struct Rules {
    bool claims_slot;
    ModeLock lock;
    // For work beside the slot: a running game (of any mode) does not refuse
    // it; a job always does, and so does anything for work that needs the
    // slot idle.
    bool beside_running_game;
};

constexpr Rules rules_of(JobKind kind) {
    switch (kind) {
        case JobKind::Install:
        case JobKind::Repair:
        case JobKind::Play: return {true, ModeLock::Wait, false};
        // Answers at once: the mode's folder goes only when nothing uses it.
        case JobKind::Uninstall: return {true, ModeLock::Try, false};
        // The game is built already; it runs under its game's hold, not the mode's lock.
        case JobKind::TakeOver: return {true, ModeLock::None, false};
        // Every folder goes: work that holds a mode without the slot ends first.
        case JobKind::Purge: return {true, ModeLock::Every, false};
        // Never competes with the player: a mode someone holds is passed over.
        case JobKind::Update: return {false, ModeLock::Try, false};
        case JobKind::Import: return {false, ModeLock::Wait, false};
        // While the game runs, the change waits for its next launch.
        case JobKind::ModsChange: return {false, ModeLock::Wait, true};
    }
    return {true, ModeLock::Wait, false};
}

// Whether work that claims the slot meets the mode's game run elsewhere as
// a game of its own: every kind but the take-over, whose game holds its game
// lock itself (its own hold meets a process that watches the game), and the
// purge, whose hold of every mode meets every game.
constexpr bool meets_game_elsewhere(JobKind kind) {
    const Rules rules = rules_of(kind);
    return rules.claims_slot && rules.lock != ModeLock::None && rules.lock != ModeLock::Every;
}

}  // namespace

JobGuard::JobGuard(std::shared_ptr<AppState> state, JobKind kind, std::string mode)
    : state_(std::move(state)), kind_(kind), mode_(std::move(mode)) {}

bool operator==(const JobGuard::Refusal& a, const JobGuard::Refusal& b) {
    auto error_of = [](const JobGuard::Refusal& r) { return r.error ? r.error->debug() : std::string(); };
    return a.why == b.why && a.occupied == b.occupied && error_of(a) == error_of(b);
}

JobGuard::JobGuard(JobGuard&& other) noexcept
    : state_(std::move(other.state_)),
      kind_(other.kind_),
      mode_(std::move(other.mode_)),
      claimed_(std::exchange(other.claimed_, false)),
      own_game_runs_(other.own_game_runs_),
      hold_(std::exchange(other.hold_, std::nullopt)),
      every_(std::exchange(other.every_, {})) {}

JobGuard& JobGuard::operator=(JobGuard&& other) noexcept {
    if (this == &other) return *this;
    release();
    state_ = std::move(other.state_);
    kind_ = other.kind_;
    mode_ = std::move(other.mode_);
    claimed_ = std::exchange(other.claimed_, false);
    own_game_runs_ = other.own_game_runs_;
    hold_ = std::exchange(other.hold_, std::nullopt);
    every_ = std::exchange(other.every_, {});
    return *this;
}

Result<JobGuard, JobGuard::Refusal> JobGuard::begin(std::shared_ptr<AppState> state, JobKind kind, std::string mode) {
    JobGuard guard(std::move(state), kind, std::move(mode));
    if (rules_of(kind).claims_slot) {
        if (meets_game_elsewhere(kind))
            if (auto game = guard.game_elsewhere()) return Refusal{Refusal::Why::Slot, std::move(*game)};
        if (auto occupied = try_begin_job(guard.state_->game, guard.mode_, kind))
            return Refusal{Refusal::Why::Slot, std::move(*occupied)};
        guard.claimed_ = true;
    } else if (auto refused = guard.look()) {
        return std::move(*refused);
    }
    return guard;
}

std::optional<JobGuard::Refusal> JobGuard::look_beside(JobKind kind, const SlotState& slot) {
    if (slot.idle()) return std::nullopt;
    if (slot.kind == SlotState::Kind::Running && rules_of(kind).beside_running_game) return std::nullopt;
    return Refusal{Refusal::Why::Slot, slot};
}

std::optional<SlotState> JobGuard::game_elsewhere() const {
    if (mode_.empty() || !state_->launcher.game_runs_elsewhere(mode_)) return std::nullopt;
    return SlotState{SlotState::Kind::Running, mode_};
}

std::optional<JobGuard::Refusal> JobGuard::look() {
    SlotState slot = slot_state(state_->game);
    // A job here refuses the work whatever else runs; otherwise the mode's
    // game run by another process counts as this process's own.
    if (slot.kind != SlotState::Kind::Busy && !(slot.kind == SlotState::Kind::Running && slot.mode == mode_)) {
        if (auto game = game_elsewhere()) slot = std::move(*game);
    }
    own_game_runs_ = slot.kind == SlotState::Kind::Running && slot.mode == mode_;
    return look_beside(kind_, slot);
}

Task<Result<void, JobGuard::Refusal>> JobGuard::lock_mode() {
    Launcher& launcher = state_->launcher;
    const ModeLock lock = rules_of(kind_).lock;
    switch (lock) {
        case ModeLock::None: break;
        case ModeLock::Wait:
        case ModeLock::Try: {
            auto held = co_await launcher.hold_instance(mode_, lock == ModeLock::Wait ? InstanceWait::Wait : InstanceWait::Try);
            if (held && *held) {
                hold_ = std::move(*held);
                break;
            }
            release();
            const SlotState mode_busy{SlotState::Kind::Busy, mode_};
            if (!held) co_return Refusal{Refusal::Why::Failed, mode_busy, std::move(held).error()};
            co_return Refusal{Refusal::Why::Mode, mode_busy};
        }
        case ModeLock::Every: {
            auto every = co_await launcher.hold_every_mode();
            if (!every) {
                release();
                co_return Refusal{Refusal::Why::Failed, SlotState{SlotState::Kind::Busy, "data purge"},
                                  std::move(every).error()};
            }
            every_ = std::move(*every);
            break;
        }
    }
    // Another process's game may have started while the work waited for
    // the mode: its supervisor took the game's lock before it let go of the
    // mode, so now that the mode is held here the look is sure.
    if (meets_game_elsewhere(kind_)) {
        if (auto game = game_elsewhere()) {
            release();
            co_return Refusal{Refusal::Why::Slot, std::move(*game)};
        }
    }
    if (!rules_of(kind_).claims_slot) {
        if (auto refused = look()) {
            release();
            co_return std::move(*refused);
        }
    }
    co_return Result<void, Refusal>{};
}

void JobGuard::unlock_mode() {
    hold_.reset();
    every_.reset();
}

void JobGuard::release() {
    unlock_mode();
    if (std::exchange(claimed_, false)) clear_slot(state_->game);
}

void JobGuard::keep_slot() { claimed_ = false; }

}  // namespace corv::app
