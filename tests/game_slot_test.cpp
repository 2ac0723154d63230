#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/state/game_slot.hpp"
#include "app/state/job_guard.hpp"
#include "core/launcher/launcher.hpp"
#include "core/presence/channel.hpp"
#include "core/runtime/cancellation.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/jobs_app.hpp"

using corv::app::GameSlot;
using corv::app::GameSlotCell;
using corv::app::SlotEnd;
using corv::app::SlotState;
using Kind = corv::app::SlotState::Kind;

namespace {

TEST(GameSlot, ClaimingRefusesAnOccupiedSlotAndChangesNothing) {
    GameSlotCell slot;
    EXPECT_EQ(corv::app::slot_state(slot), SlotState{});
    EXPECT_EQ(corv::app::try_begin_job(slot, "alpha"), std::nullopt);
    EXPECT_EQ(corv::app::slot_state(slot), (SlotState{Kind::Busy, "alpha"}));
    EXPECT_EQ(corv::app::busy_mode(slot), "alpha");
    EXPECT_EQ(corv::app::running_mode(slot), std::nullopt);

    // A second job, for another mode: answered with the first.
    EXPECT_EQ(corv::app::try_begin_job(slot, "beta"), (SlotState{Kind::Busy, "alpha"}));
    EXPECT_EQ(corv::app::slot_state(slot), (SlotState{Kind::Busy, "alpha"}));

    auto stop = std::make_shared<std::atomic<bool>>(false);
    slot.replace({GameSlot::Running{"alpha", nullptr, stop}});
    EXPECT_EQ(corv::app::try_begin_job(slot, "beta"), (SlotState{Kind::Running, "alpha"}));
    EXPECT_EQ(corv::app::running_mode(slot), "alpha");
    EXPECT_EQ(corv::app::busy_mode(slot), std::nullopt);
    auto handle = corv::app::game_stop_handle(slot);
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->stop_requested, stop);

    corv::app::clear_slot(slot);
    EXPECT_TRUE(corv::app::slot_state(slot).idle());
    EXPECT_FALSE(corv::app::game_stop_handle(slot).has_value());
}

TEST(GameSlot, EndOfAGameDependsOnWhatTheSlotHolds) {
    GameSlotCell slot;
    EXPECT_EQ(corv::app::end_game_slot(slot, 0, std::nullopt), SlotEnd::NothingRunning);
    EXPECT_TRUE(corv::app::slot_state(slot).idle());

    slot.replace({GameSlot::Running{"alpha", nullptr, nullptr}});
    EXPECT_EQ(corv::app::end_game_slot(slot, 1, "crash"), SlotEnd::Ended);
    EXPECT_TRUE(corv::app::slot_state(slot).idle());

    // A game that exits during the last steps of play: the slot stays busy and
    // carries the latest exit for the play task.
    ASSERT_EQ(corv::app::try_begin_job(slot, "beta"), std::nullopt);
    EXPECT_EQ(corv::app::end_game_slot(slot, 3, "first"), SlotEnd::RecordedWhileBusy);
    EXPECT_EQ(corv::app::end_game_slot(slot, std::nullopt, "second"), SlotEnd::RecordedWhileBusy);
    EXPECT_EQ(corv::app::slot_state(slot), (SlotState{Kind::Busy, "beta"}));
    auto early = slot.with([](const GameSlot& s) { return std::get<GameSlot::Busy>(s.value).early_exit; });
    EXPECT_EQ(early, (corv::app::EarlyExit{"second", std::nullopt}));
}

TEST(GameSlot, OnlyOneOfManyConcurrentClaimsWins) {
    GameSlotCell slot;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            if (!corv::app::try_begin_job(slot, "mode-" + std::to_string(i))) ++winners;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

// ---- the guard over the slot and the modes' instance locks ----

using corv::app::JobGuard;
using corv::app::JobKind;
using Why = JobGuard::Refusal::Why;

GameSlot busy(const std::string& mode) { return GameSlot{GameSlot::Busy{mode, std::nullopt}}; }
GameSlot running(const std::string& mode) { return GameSlot{GameSlot::Running{mode, nullptr, nullptr}}; }

// Which work begins beside what holds the slot, and what the slot holds
// while the work runs and once its guard is gone.
TEST(JobGuard, WhichWorkBeginsBesideWhatHoldsTheSlot) {
    const SlotState idle{};
    const SlotState purging{Kind::Busy, "data purge"};
    struct Case {
        const char* what;
        JobKind kind;
        GameSlot slot;
        std::optional<SlotState> refused;  // none: the work begins
        SlotState during;                  // what the slot holds while it runs
        bool own_game_runs;
    };
    const std::vector<Case> cases = {
        {"an install claims a free slot", JobKind::Install, {}, {}, {Kind::Busy, "alpha"}, false},
        {"a play waits for no job", JobKind::Play, busy("beta"), SlotState{Kind::Busy, "beta"}, {Kind::Busy, "beta"},
         false},
        {"an uninstall waits for no game", JobKind::Uninstall, running("beta"), SlotState{Kind::Running, "beta"},
         {Kind::Running, "beta"}, false},
        {"a take-over finds the slot taken", JobKind::TakeOver, running("alpha"), SlotState{Kind::Running, "alpha"},
         {Kind::Running, "alpha"}, false},
        {"the purge claims the slot for no mode", JobKind::Purge, {}, {}, purging, false},
        {"the purge waits for no job", JobKind::Purge, busy("alpha"), SlotState{Kind::Busy, "alpha"},
         {Kind::Busy, "alpha"}, false},
        {"an update never competes with a game", JobKind::Update, running("beta"), SlotState{Kind::Running, "beta"},
         {Kind::Running, "beta"}, false},
        {"an import leaves a free slot free", JobKind::Import, {}, {}, idle, false},
        {"an import waits for no game", JobKind::Import, running("alpha"), SlotState{Kind::Running, "alpha"},
         {Kind::Running, "alpha"}, false},
        {"a mods change beside its mode's game", JobKind::ModsChange, running("alpha"), {}, {Kind::Running, "alpha"},
         true},
        {"a mods change beside another mode's game", JobKind::ModsChange, running("beta"), {},
         {Kind::Running, "beta"}, false},
        {"a mods change waits for no job", JobKind::ModsChange, busy("gamma"), SlotState{Kind::Busy, "gamma"},
         {Kind::Busy, "gamma"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corv::test::AppFixture f;
        f.state->game.replace(c.slot);
        const SlotState before = corv::app::slot_state(f.state->game);
        {
            const std::string mode = c.kind == JobKind::Purge ? "" : "alpha";
            auto guard = JobGuard::begin(f.state, c.kind, mode);
            if (c.refused) {
                ASSERT_FALSE(guard.ok());
                EXPECT_EQ(guard.error(), (JobGuard::Refusal{Why::Slot, *c.refused}));
            } else {
                ASSERT_TRUE(guard.ok());
                EXPECT_EQ(guard->own_game_runs(), c.own_game_runs);
            }
            EXPECT_EQ(corv::app::slot_state(f.state->game), c.during);
        }
        // A claim is given back with its guard; what others held stays theirs.
        EXPECT_EQ(corv::app::slot_state(f.state->game), before);
    }
    // What the player is told while the purge holds the slot.
    corv::test::AppFixture f;
    auto purge = JobGuard::begin(f.state, JobKind::Purge);
    ASSERT_TRUE(purge.ok());
    EXPECT_EQ(JobGuard::begin(f.state, JobKind::ModsChange, "alpha").error(), (JobGuard::Refusal{Why::Slot, purging}));
}

enum class End { Returns, Fails, Throws, CancelledWaiting, CancelledHolding, KeepsSlot };

// An install of alpha under its guard, ending as `end` says. `gate` is held
// by the test: the job waits for it forever once it holds its mode.
corv::Task<corv::Result<int>> guarded_job(std::shared_ptr<corv::app::AppState> state, End end,
                                          std::shared_ptr<corv::AsyncMutex> gate) {
    auto guard = JobGuard::begin(std::move(state), JobKind::Install, "alpha");
    if (!guard) co_return corv::CoreError::launch("refused");
    (co_await guard->lock_mode()).value();
    switch (end) {
        case End::Fails: co_return corv::CoreError::unreachable("offline");
        case End::Throws: throw std::runtime_error("a bug in the job");
        case End::CancelledHolding: {
            auto never = co_await gate->lock();
            break;
        }
        case End::KeepsSlot: guard->keep_slot(); break;
        case End::Returns:
        case End::CancelledWaiting: break;
    }
    co_return 1;
}

// The slot and the mode's lock come back however the work ends: with a
// result, an error, an exception, torn down by a cancellation while it waits
// for the mode or while it holds it; a kept slot stays taken.
TEST(JobGuard, GivesBackTheLockAndTheSlotOnEveryRoadOut) {
    struct Case {
        const char* what;
        End end;
        bool cancelled;
        SlotState after;
    };
    const std::vector<Case> cases = {
        {"returns", End::Returns, false, {}},
        {"fails", End::Fails, false, {}},
        {"throws", End::Throws, false, {}},
        {"cancelled while it waits for the mode", End::CancelledWaiting, true, {}},
        {"cancelled while it holds the mode", End::CancelledHolding, true, {}},
        {"keeps the slot for a game", End::KeepsSlot, false, {Kind::Busy, "alpha"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corv::test::OfflineJobsApp f;
        auto lock = f.state->launcher.instance_lock("alpha");
        std::optional<corv::AsyncMutex::Guard> held;
        if (c.end == End::CancelledWaiting) held = lock->try_lock();
        auto gate = std::make_shared<corv::AsyncMutex>();
        auto gate_held = gate->try_lock();
        corv::CancellationToken token;
        auto outcome = std::async(std::launch::async, [&] {
            return f.runtime.block_on(corv::race(token, guarded_job(f.state, c.end, gate)));
        });
        if (c.cancelled) {
            auto& waited = c.end == End::CancelledWaiting ? *lock : *gate;
            ASSERT_TRUE(corv::test::eventually([&] { return waited.waiters() == 1; }));
            EXPECT_EQ(corv::app::slot_state(f.state->game), (SlotState{Kind::Busy, "alpha"}));
            EXPECT_EQ(lock->is_locked(), true);
            token.cancel();
        }
        if (c.end == End::Throws) {
            EXPECT_THROW(outcome.get(), std::runtime_error);
        } else {
            auto result = outcome.get();
            EXPECT_EQ(result.ok(), c.end == End::Returns || c.end == End::KeepsSlot);
            if (c.cancelled) {
                EXPECT_EQ(result.error().code(), "cancelled");
            }
        }
        EXPECT_EQ(corv::app::slot_state(f.state->game), c.after);
        // A waiter torn down never receives the lock: once the test lets go,
        // the mode is free.
        held.reset();
        EXPECT_FALSE(lock->is_locked());
        EXPECT_EQ(lock->waiters(), 0u);
    }
}

// Work beside the slot looks at it again once it holds the mode: what took
// the slot while it waited decides. An update passes over a mode someone
// holds, without waiting.
TEST(JobGuard, WorkBesideTheSlotLooksAgainOnceItHoldsTheMode) {
    struct Case {
        const char* what;
        JobKind kind;
        GameSlot meanwhile;  // what takes the slot while the work waits
        std::optional<JobGuard::Refusal> refused;
        bool own_game_runs;
    };
    const std::vector<Case> cases = {
        {"an import, nothing meanwhile", JobKind::Import, {}, {}, false},
        {"an import, a job meanwhile", JobKind::Import, busy("gamma"),
         JobGuard::Refusal{Why::Slot, {Kind::Busy, "gamma"}}, false},
        {"a mods change, its game started meanwhile", JobKind::ModsChange, running("alpha"), {}, true},
        {"a mods change, a play meanwhile", JobKind::ModsChange, busy("alpha"),
         JobGuard::Refusal{Why::Slot, {Kind::Busy, "alpha"}}, false},
        {"an update, the mode held", JobKind::Update, {}, JobGuard::Refusal{Why::Mode, {Kind::Busy, "alpha"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corv::test::OfflineJobsApp f;
        auto lock = f.state->launcher.instance_lock("alpha");
        auto held = lock->try_lock();
        struct Seen {
            std::optional<JobGuard::Refusal> refused;
            bool own_game_runs = false;
        };
        auto work = [](std::shared_ptr<corv::app::AppState> state, JobKind kind) -> corv::Task<Seen> {
            auto guard = JobGuard::begin(std::move(state), kind, "alpha");
            if (!guard) co_return Seen{guard.error()};
            auto locked = co_await guard->lock_mode();
            if (!locked) co_return Seen{locked.error()};
            co_return Seen{std::nullopt, guard->own_game_runs()};
        };
        auto seen = std::async(std::launch::async, [&] { return f.runtime.block_on(work(f.state, c.kind)); });
        if (c.kind != JobKind::Update) {
            ASSERT_TRUE(corv::test::eventually([&] { return lock->waiters() == 1; }));
            f.state->game.replace(c.meanwhile);
            held->unlock();
        }
        Seen s = seen.get();
        EXPECT_EQ(s.refused, c.refused);
        EXPECT_EQ(s.own_game_runs, c.own_game_runs);
        held.reset();
        EXPECT_FALSE(lock->is_locked()) << "the refused work let go of the mode";
    }
}

// The purge holds the slot, then waits for every mode that work beside the
// slot holds, so nothing is written into a folder being removed; meanwhile
// nothing new can begin.
TEST(JobGuard, ThePurgeWaitsForEveryModeHeldBesideTheSlot) {
    corv::test::OfflineJobsApp f;
    auto alpha = f.state->launcher.instance_lock("alpha");
    auto gamma = f.state->launcher.instance_lock("gamma");
    auto alpha_held = alpha->try_lock();
    auto gamma_held = gamma->try_lock();
    std::atomic<bool> holds_all{false};
    auto purge = [&holds_all](std::shared_ptr<corv::app::AppState> state) -> corv::Task<void> {
        auto guard = JobGuard::begin(std::move(state), JobKind::Purge);
        if (!guard) co_return;
        (co_await guard->lock_mode()).value();
        holds_all = true;
    };
    auto done = std::async(std::launch::async, [&] { f.runtime.block_on(purge(f.state)); });
    ASSERT_TRUE(corv::test::eventually([&] { return alpha->waiters() == 1; }));
    EXPECT_EQ(JobGuard::begin(f.state, JobKind::Play, "beta").error(),
              (JobGuard::Refusal{Why::Slot, {Kind::Busy, "data purge"}}));
    alpha_held->unlock();
    ASSERT_TRUE(corv::test::eventually([&] { return gamma->waiters() == 1; }));
    EXPECT_FALSE(holds_all.load());
    gamma_held->unlock();
    done.get();
    EXPECT_TRUE(holds_all.load());
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
    EXPECT_FALSE(alpha->is_locked());
    EXPECT_FALSE(gamma->is_locked());
}

TEST(AppState, FindModeIsByteExact) {
    corv::test::AppFixture f;
    EXPECT_TRUE(f.state->find_mode("alpha").has_value());
    EXPECT_FALSE(f.state->find_mode("Alpha").has_value());
    EXPECT_FALSE(f.state->find_mode("alpha ").has_value());
    EXPECT_EQ(f.state->find_mode("beta")->name, "Beta");
    auto listed = f.state->list_modes();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2].id, "gamma");
}

TEST(AppState, BuildTellsPresenceTheStoredSettingAndStartsIdle) {
    corv::test::AppFixture f;
    EXPECT_TRUE(f.presence->current().enabled);  // discordPresence defaults to on
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
    EXPECT_FALSE(f.state->last_update_pass.copy().has_value());
    EXPECT_FALSE(f.state->update_running.load());

    corv::test::write_file(f.data / "config.json", R"({"discordPresence": false})");
    f.build();
    EXPECT_FALSE(f.presence->current().enabled);
}

TEST(AppState, BuildFailsOnAnUnreadableAccountsFile) {
    corv::test::AppFixture f;
    // A file where the data folder should be: nothing in it can be read, even by root.
    const auto not_a_folder = f.dir / "not-a-folder";
    corv::test::write_file(not_a_folder, "");
    auto built = corv::app::build_app_state(not_a_folder, f.presence, nullptr);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().code(), "io");
    EXPECT_EQ(built.error().path(), not_a_folder / "accounts.json");
}

TEST(AppState, BuildFailsWhenTheCoreContextCannotBeOpened) {
    corv::test::AppFixture f;
    auto built = corv::app::build_app_state(f.data, f.presence, [](const std::filesystem::path&) {
        return corv::Result<std::shared_ptr<corv::Launcher>>(corv::CoreError::keyring("no keyring"));
    });
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().code(), "keyring_unavailable");
}

TEST(PresenceChannel, StoresOnlyChangesAndWakesTheReader) {
    using corv::presence::GameActivity;
    corv::presence::PresenceChannel channel;
    EXPECT_EQ(channel.current(), corv::presence::PresenceState{});
    auto rx = channel.subscribe();

    EXPECT_FALSE(channel.set_presence_enabled(false));
    EXPECT_FALSE(channel.set_window_visible(false));
    EXPECT_FALSE(channel.set_game_activity(GameActivity::in_launcher()));
    EXPECT_FALSE(rx.has_changed());

    EXPECT_TRUE(channel.set_presence_enabled(true));
    EXPECT_TRUE(rx.has_changed());
    rx.borrow_and_update();

    corv::presence::ActivityMode mode{"alpha", "Alpha", "alpha.corvath.net"};
    EXPECT_TRUE(channel.set_game_activity(GameActivity::playing(mode, 10)));
    EXPECT_FALSE(channel.set_game_activity(GameActivity::playing(mode, 10)));
    // A new start time is a new activity.
    EXPECT_TRUE(channel.set_game_activity(GameActivity::playing(mode, 11)));
    EXPECT_TRUE(channel.set_window_visible(true));
    auto seen = rx.borrow_and_update();
    EXPECT_TRUE(seen.enabled);
    EXPECT_TRUE(seen.visible);
    EXPECT_EQ(seen.activity, GameActivity::playing(mode, 11));
}

}  // namespace
