#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/state/game_slot.hpp"
#include "core/presence/channel.hpp"
#include "tests/support/app_fixture.hpp"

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
        return corv::Result<corv::app::LauncherBinding>(corv::CoreError::keyring("no keyring"));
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
