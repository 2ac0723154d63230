// The instance jobs through the dispatcher: install and repair claim the slot
// and end with one `stopped` event after the slot is free again; the install
// status; uninstall while something else owns the mode; a preparation that
// does not fit on the disk.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands/events.hpp"
#include "app/modes/update_pass.hpp"
#include "app/state/game_slot.hpp"
#include "core/instance/record.hpp"
#include "core/launcher/jobs.hpp"
#include "core/launcher/launcher.hpp"
#include "core/mods/files.hpp"
#include "core/paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/held_mode.hpp"
#include "tests/support/jobs_app.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using corv::test::eventually;
using corv::test::OfflineJobsApp;

constexpr std::string_view kStoppedOffline =
    R"({"modeId":"alpha","state":"stopped","background":false,"error":{"code":"network",)";

TEST(InstanceJobs, InstallAnnouncesThenEndsWithOneStoppedEventAfterTheSlotIsFree) {
    OfflineJobsApp f;
    corv::test::LogCapture logs;
    auto a = f.call("install", R"({"modeId":"alpha"})");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
    EXPECT_EQ(a.game_states_before, 1u) << "install answers once it told its first state";
    ASSERT_TRUE(eventually([&] { return f.game_states().size() == 2; }));
    auto states = f.game_states();
    EXPECT_EQ(states[0], R"({"modeId":"alpha","state":"installing","background":false})");
    EXPECT_TRUE(states[1].starts_with(kStoppedOffline)) << states[1];
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
    EXPECT_EQ(logs.matching("Installing of alpha failed: network error").size(), 1u);

    // Installed before: announced as an update, and the log names it so.
    f.mark_installed("gamma");
    ASSERT_TRUE(f.call("install", R"({"modeId":"gamma"})").ok);
    ASSERT_TRUE(eventually([&] { return f.game_states().size() == 4; }));
    EXPECT_EQ(f.game_states()[2], R"({"modeId":"gamma","state":"updating","background":false})");
    EXPECT_EQ(logs.matching("Updating of gamma failed").size(), 1u);

    // Repair always announces verifying.
    ASSERT_TRUE(f.call("repair", R"({"modeId":"gamma"})").ok);
    ASSERT_TRUE(eventually([&] { return f.game_states().size() == 6; }));
    EXPECT_EQ(f.game_states()[4], R"({"modeId":"gamma","state":"verifying","background":false})");
    EXPECT_EQ(logs.matching("Verifying of gamma failed").size(), 1u);
}

TEST(InstanceJobs, JobStartersRefuseWhatTheyCannotStart) {
    OfflineJobsApp f;
    struct Case {
        bool busy;  // a job of another mode holds the slot
        std::string command, args, answer;
    };
    const std::string unknown = R"({"code":"unknown_mode","message":"unknown mode nope"})";
    const std::string busy = R"({"code":"busy","message":"beta is installing"})";
    const std::vector<Case> cases = {
        {false, "install", R"({"modeId":"nope"})", unknown},
        {false, "repair", R"({"modeId":"nope"})", unknown},
        {false, "get_install_status", R"({"modeId":"nope"})", unknown},
        {false, "uninstall", R"({"modeId":"nope"})", unknown},
        {true, "install", R"({"modeId":"alpha"})", busy},
        {true, "repair", R"({"modeId":"alpha"})", busy},
        {true, "uninstall", R"({"modeId":"alpha"})", busy},
        // The slot is looked at first.
        {true, "uninstall", R"({"modeId":"nope"})", busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        if (c.busy) corv::app::try_begin_job(f.state->game, "beta");
        EXPECT_EQ(f.call(c.command, c.args).json, c.answer);
    }
    EXPECT_TRUE(f.game_states().empty()) << "nothing was announced";
}

TEST(InstanceJobs, InstallStatusFollowsTheRecord) {
    OfflineJobsApp f;
    EXPECT_EQ(f.call("get_install_status", R"({"modeId":"alpha"})").json, R"({"state":"notInstalled"})");
    f.mark_installed("alpha", "1.20.4");
    EXPECT_EQ(f.call("get_install_status", R"({"modeId":"alpha"})").json,
              R"({"state":"updateAvailable","installed":"1.20.4"})");

    // A version that can be no folder name was never installed, for the
    // play's fast path as for the status: nothing below it is looked for.
    corv::modes::GameMode odd;
    odd.id = "alpha";
    odd.minecraft = "../1.21.1";
    ASSERT_TRUE(corv::mark_installed(f.data, "alpha", odd.minecraft));
    corv::mods::ModsLock lock;
    lock.minecraft = odd.minecraft;
    lock.loader = {"fabric", "0.16.9"};
    ASSERT_TRUE(corv::mods::write_mods_lock(corv::mods_lock_path(f.data, "alpha"), lock));
    EXPECT_EQ(corv::instance_install_status(f.data, odd).value(), corv::InstallStatus{});
    auto found = corv::installed_launch_profile(f.state->launcher, odd);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found);
}

TEST(InstanceJobs, UninstallRemovesTheInstanceOnlyWhenNothingOwnsTheMode) {
    OfflineJobsApp f;
    f.mark_installed("alpha");
    const fs::path instance = corv::instance_dir(f.data, "alpha");
    const fs::path shared = corv::shared_versions_dir(f.data) / "keep.txt";
    fs::create_directories(shared.parent_path());
    std::ofstream(shared) << "shared";

    // A game of another mode runs: refused, nothing removed.
    f.state->game.with([](corv::app::GameSlot& s) { s.value = corv::app::GameSlot::Running{"beta", nullptr, nullptr}; });
    EXPECT_EQ(f.call("uninstall", R"({"modeId":"alpha"})").json,
              R"({"code":"already_running","message":"beta is running"})");
    EXPECT_TRUE(fs::exists(instance));
    corv::app::clear_slot(f.state->game);

    // A background update holds the mode's lock: refused as busy, the slot is given back.
    {
        auto guard = f.state->launcher.instance_lock("alpha")->try_lock();
        ASSERT_TRUE(guard);
        EXPECT_EQ(f.call("uninstall", R"({"modeId":"alpha"})").json,
                  R"({"code":"busy","message":"alpha is installing"})");
        EXPECT_TRUE(fs::exists(instance));
        EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
    }

    auto a = f.call("uninstall", R"({"modeId":"alpha"})");
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_FALSE(fs::exists(instance));
    EXPECT_TRUE(fs::exists(shared)) << "the shared game files stay";
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
    EXPECT_FALSE(f.state->launcher.instance_lock("alpha")->is_locked());

    // Never installed: nothing to remove, still a success.
    EXPECT_EQ(f.call("uninstall", R"({"modeId":"gamma"})").json, "null");
}

// Another launcher process on the same data folder holds the mode: every
// work that writes the instance answers `busy` naming the mode (at once, or
// after a short wait for the other to end) and changes nothing; the
// background update passes the mode over. Once the holder is killed, the
// mode is free.
TEST(InstanceJobs, AModeAnotherProcessHoldsIsBusyForEveryWriter) {
    OfflineJobsApp f;
    f.mark_installed("alpha");
    const fs::path instance = corv::instance_dir(f.data, "alpha");
    fs::create_directories(instance);
    corv::test::ModeHeldElsewhere elsewhere(f.data, "alpha");
    const std::string busy =
        R"({"code":"busy","message":"mode alpha is being changed by another Corvath process; try again when it is done","cause":"modeElsewhere"})";

    EXPECT_EQ(f.call("uninstall", R"({"modeId":"alpha"})").json, busy);
    EXPECT_EQ(f.call("mods_set_enabled", R"({"modeId":"alpha","project":"FooProj","enabled":false})").json, busy);
    EXPECT_FALSE(corv::mods::mods_pending(f.data, "alpha")) << "refused before its marker";
    EXPECT_EQ(f.call("packs_import", R"({"modeId":"alpha","kind":"resource","paths":[]})").json, busy);
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());

    ASSERT_TRUE(f.call("install", R"({"modeId":"alpha"})").ok);
    ASSERT_TRUE(eventually([&] { return f.game_states().size() == 2; }));
    EXPECT_EQ(f.game_states()[1], R"({"modeId":"alpha","state":"stopped","background":false,"error":)" + busy + "}");
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());

    f.runtime.block_on(corv::app::background_update_pass(f.app));
    EXPECT_EQ(f.game_states().size(), 2u) << "the update passed the mode over";
    EXPECT_TRUE(fs::exists(instance));

    elsewhere.kill();
    EXPECT_EQ(f.call("uninstall", R"({"modeId":"alpha"})").json, "null");
    EXPECT_FALSE(fs::exists(instance));
    EXPECT_TRUE(fs::exists(corv::mode_lock_path(f.data, "alpha"))) << "the lock file outlives the instance";
}

// The mode's game run by another launcher process occupies the slot for
// every job of this one, as its own game would; the update pass stops. Once
// that game ends, the mode is this process's again.
TEST(InstanceJobs, AGameAnotherProcessRunsRefusesEveryJobOfItsMode) {
    OfflineJobsApp f;
    f.mark_installed("alpha");
    const fs::path instance = corv::instance_dir(f.data, "alpha");
    fs::create_directories(instance);
    corv::test::ModeHeldElsewhere game(corv::game_lock_path(f.data, "alpha"));
    const std::string running = R"({"code":"already_running","message":"alpha is running"})";
    for (const char* command : {"install", "repair", "uninstall"})
        EXPECT_EQ(f.call(command, R"({"modeId":"alpha"})").json, running) << command;
    EXPECT_EQ(f.call("packs_import", R"({"modeId":"alpha","kind":"resource","paths":[]})").json, running);
    f.runtime.block_on(corv::app::background_update_pass(f.app));
    EXPECT_TRUE(f.game_states().empty()) << "the update pass stopped";
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
    EXPECT_TRUE(fs::exists(instance));

    game.kill();
    EXPECT_EQ(f.call("uninstall", R"({"modeId":"alpha"})").json, "null");
    EXPECT_FALSE(fs::exists(instance));
}

TEST(InstanceJobs, InstallOfAClosedModeDoesNotWaitForTheModeLock) {
    OfflineJobsApp f;
    auto mode = *f.state->find_mode("alpha");
    mode.available = false;
    auto held = f.state->launcher.instance_lock("alpha")->try_lock();
    ASSERT_TRUE(held);
    auto outcome = f.runtime.block_on(corv::install_instance(f.state->launcher, mode, {}));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), "launch error: mode alpha is not open yet");
}

// Through the command: the job refuses a closed mode before it waits for
// the mode, which a play of it may hold for long; the slot is free again.
TEST(InstanceJobs, AnInstallJobOfAClosedModeEndsWithoutWaitingForTheMode) {
    OfflineJobsApp f;
    auto modes = corv::test::test_modes();
    modes[0].available = false;
    f.build(modes);
    auto held = f.state->launcher.instance_lock("alpha")->try_lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(f.call("install", R"({"modeId":"alpha"})").ok);
    ASSERT_TRUE(eventually([&] { return f.game_states().size() == 2; }));
    EXPECT_EQ(f.game_states()[1],
              R"({"modeId":"alpha","state":"stopped","background":false,"error":{"code":"launch","message":"launch error: mode alpha is not open yet"}})");
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
}

// A small file system of its own (root only): too little room for a fresh
// install, refused before any request.
TEST(InstanceJobs, InstallWithoutRoomEndsDiskFullBeforeAnyRequest) {
    corv::test::FakeServer server;
    corv::test::AppFixture f(corv::test::launcher_factory_at(corv::test::endpoints_at(server.url(""))));
    if (::mount("tmpfs", f.data.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{f.data};

    ASSERT_TRUE(f.call("install", R"({"modeId":"alpha"})").ok);
    ASSERT_TRUE(eventually([&] { return f.shell.events_named("corv://game-state").size() == 2; }));
    const auto stopped = f.shell.events_named("corv://game-state")[1].payload;
    EXPECT_TRUE(stopped.starts_with(
        R"({"modeId":"alpha","state":"stopped","background":false,"error":{"code":"disk_full","message":"not enough disk space: 1536 MiB needed, )"))
        << stopped;
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
