// The background update of installed modes, on a clock the test moves: the
// loop's schedule, the pass offered when the window is shown, and a pass that
// never competes with the player (a taken slot, a held mode lock, a pass
// already running). The game servers cannot be reached, as for a player
// who is offline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/visibility.hpp"
#include "app/modes/update_pass.hpp"
#include "app/state/game_slot.hpp"
#include "core/launcher/launcher.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/jobs_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using corv::app::Instant;
using corv::test::eventually;
using corv::test::OfflineJobsApp;

corv::app::AppClock clock_of(corv::test::ManualClock& manual) {
    corv::app::AppClock clock;
    clock.now = [&manual] { return manual.monotonic(); };
    clock.sleep = [&manual](std::chrono::milliseconds d) { return manual.sleep(d); };
    return clock;
}

std::string bg(const std::string& mode, const std::string& state) {
    return R"({"modeId":")" + mode + R"(","state":")" + state + R"(","background":true})";
}

// What one pass over offline installed modes "alpha" and "gamma" sends.
std::vector<std::string> offline_pass() {
    return {bg("alpha", "updating"), bg("alpha", "stopped"), bg("gamma", "updating"), bg("gamma", "stopped")};
}

TEST(UpdatePass, LoopWaitsEightSecondsThenPassesHourlyAndTheWindowShowAfterNineHundred) {
    OfflineJobsApp f;
    f.mark_installed("alpha");
    f.mark_installed("gamma", "1.20.4");
    corv::test::LogCapture logs;
    corv::test::ManualClock manual(false);
    auto clock = clock_of(manual);

    corv::app::start_update_loop(f.app, clock);
    ASSERT_TRUE(manual.wait_for_sleepers(1));
    EXPECT_EQ(manual.sleeps(), std::vector<std::chrono::milliseconds>{8s});
    EXPECT_TRUE(f.game_states().empty());

    manual.advance(8s);
    ASSERT_TRUE(eventually([&] { return manual.sleeps().size() == 2; }));
    EXPECT_EQ(manual.sleeps()[1], 3600s);
    EXPECT_EQ(f.game_states(), offline_pass()) << "the network failure is no error for the front-end";
    EXPECT_EQ(f.state->last_update_pass.copy(), std::optional<Instant>(Instant{} + 8s));
    EXPECT_EQ(logs.matching("background update of alpha skipped: network error").size(), 1u);
    EXPECT_EQ(logs.matching("background update of gamma skipped: network error").size(), 1u);
    EXPECT_TRUE(logs.lines(spdlog::level::err).empty());

    // Shows through the window: within 900 s of the pass's end nothing, from 900 s one pass.
    f.shell.add_window("main", false);
    manual.advance(899s);
    f.shell.run_on_main([&] { corv::app::show_main_window(*f.app); });
    EXPECT_FALSE(f.state->update_running.load());
    EXPECT_EQ(f.game_states().size(), 4u);
    manual.advance(1s);
    f.shell.run_on_main([&] { corv::app::show_main_window(*f.app); });
    ASSERT_TRUE(eventually([&] { return f.game_states().size() == 8; }));
    ASSERT_TRUE(eventually([&] { return f.state->last_update_pass.copy() == std::optional<Instant>(Instant{} + 908s); }));
    ASSERT_TRUE(eventually([&] { return !f.state->update_running.load(); }));

    // The loop counts its hour from its own pass, not from the show's.
    manual.advance(3600s - 900s);
    ASSERT_TRUE(eventually([&] { return manual.sleeps().size() == 3; }));
    EXPECT_EQ(f.game_states().size(), 12u);
    EXPECT_EQ(f.state->last_update_pass.copy(), std::optional<Instant>(Instant{} + 3608s));
}

TEST(UpdatePass, PassNeverCompetesWithThePlayer) {
    OfflineJobsApp f;
    f.mark_installed("alpha");
    f.mark_installed("gamma");
    corv::test::ManualClock manual(true);
    auto clock = clock_of(manual);

    // A game runs: the pass stops before the first mode, and still marks its end.
    f.state->game.with([](corv::app::GameSlot& s) { s.value = corv::app::GameSlot::Running{"beta", nullptr, nullptr}; });
    f.runtime.block_on(corv::app::background_update_pass(f.app, clock));
    EXPECT_TRUE(f.game_states().empty());
    EXPECT_EQ(f.state->last_update_pass.copy(), std::optional<Instant>(Instant{}));
    corv::app::clear_slot(f.state->game);

    // The player's play of alpha holds alpha's lock: alpha is passed over, gamma updated.
    {
        auto held = f.state->launcher.instance_lock("alpha")->try_lock();
        ASSERT_TRUE(held);
        f.runtime.block_on(corv::app::background_update_pass(f.app, clock));
    }
    EXPECT_EQ(f.game_states(), (std::vector<std::string>{bg("gamma", "updating"), bg("gamma", "stopped")}));

    // Another pass runs: this one returns at once, without marking.
    manual.advance(10s);
    f.state->update_running.store(true);
    f.runtime.block_on(corv::app::background_update_pass(f.app, clock));
    EXPECT_EQ(f.state->last_update_pass.copy(), std::optional<Instant>(Instant{}));
    EXPECT_EQ(f.game_states().size(), 2u);
    f.state->update_running.store(false);

    // Nothing installed: nothing sent, the end marked.
    OfflineJobsApp empty;
    empty.runtime.block_on(corv::app::background_update_pass(empty.app, clock));
    EXPECT_TRUE(empty.game_states().empty());
    EXPECT_TRUE(empty.state->last_update_pass.copy().has_value());
    EXPECT_FALSE(empty.state->update_running.load());
}

}  // namespace
