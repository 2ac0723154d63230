/*
 * Reads and changes the single slot that is idle, busy with a job or running a game. Each function
 * does its whole check and change inside one `with` call, so no other thread can alter the slot
 * between the two. Results are copies, usable after the lock is released. A claim succeeds only
 * from Idle, while the end of a game is handled according to what the slot holds at that moment.
 */
#include "app/state/game_slot.hpp"

namespace corv::app {
namespace {

SlotState busy_state(const GameSlot::Busy& b) {
    if (b.job == JobKind::Purge) return SlotState{SlotState::Kind::Busy, "data purge"};
    return SlotState{SlotState::Kind::Busy, b.mode};
}

}  // namespace

SlotState slot_state(const GameSlotCell& slot) {
    return slot.with([](const GameSlot& s) {
        if (auto* b = std::get_if<GameSlot::Busy>(&s.value)) return busy_state(*b);
        if (auto* r = std::get_if<GameSlot::Running>(&s.value)) return SlotState{SlotState::Kind::Running, r->mode};
        return SlotState{};
    });
}

std::optional<std::string> running_mode(const GameSlotCell& slot) {
    return slot.with([](const GameSlot& s) -> std::optional<std::string> {
        if (auto* r = std::get_if<GameSlot::Running>(&s.value)) return r->mode;
        return std::nullopt;
    });
}

// For a purge this gives an empty string rather than nullopt, so test the optional, not the text,
// to learn whether a job holds the slot.
std::optional<std::string> busy_mode(const GameSlotCell& slot) {
    return slot.with([](const GameSlot& s) -> std::optional<std::string> {
        if (auto* b = std::get_if<GameSlot::Busy>(&s.value)) return b->mode;
        return std::nullopt;
    });
}

std::optional<SlotState> try_begin_job(GameSlotCell& slot, std::string_view mode, JobKind job) {
    return slot.with([&](GameSlot& s) -> std::optional<SlotState> {
        if (auto* b = std::get_if<GameSlot::Busy>(&s.value)) return busy_state(*b);
        if (auto* r = std::get_if<GameSlot::Running>(&s.value)) return SlotState{SlotState::Kind::Running, r->mode};
        // A new claim starts without an early exit, so one recorded during a previous job cannot
        // be taken for this one's.
        s.value = GameSlot::Busy{std::string(mode), std::nullopt, job};
        return std::nullopt;
    });
}

void clear_slot(GameSlotCell& slot) {
    slot.with([](GameSlot& s) { s.value = GameSlot::Idle{}; });
}

// Sharing ownership keeps the game record and the stop flag alive for the caller even if the slot
// goes Idle meanwhile.
std::optional<GameStopHandle> game_stop_handle(const GameSlotCell& slot) {
    return slot.with([](const GameSlot& s) -> std::optional<GameStopHandle> {
        if (auto* r = std::get_if<GameSlot::Running>(&s.value)) return GameStopHandle{r->game, r->stop_requested};
        return std::nullopt;
    });
}

SlotEnd end_game_slot(GameSlotCell& slot, std::optional<std::int32_t> exit_code, std::optional<std::string> report) {
    return slot.with([&](GameSlot& s) {
        if (std::holds_alternative<GameSlot::Running>(s.value)) {
            s.value = GameSlot::Idle{};
            return SlotEnd::Ended;
        }
        if (auto* b = std::get_if<GameSlot::Busy>(&s.value)) {
            // The slot stays Busy: a game exiting with code 1 here leaves `early_exit` holding 1
            // and its report, and the job keeps its claim.
            b->early_exit = EarlyExit{std::move(report), exit_code};
            return SlotEnd::RecordedWhileBusy;
        }
        return SlotEnd::NothingRunning;
    });
}

}  // namespace corv::app
