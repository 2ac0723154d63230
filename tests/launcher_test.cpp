// The core context: per-mode locks, the install token, and opening it
// against a real secret service.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "core/launcher/launcher.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/held_mode.hpp"
#include "tests/support/keyring_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_secrets.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

TEST(Launcher, InstanceLocksAreOnePerModeAndKept) {
    corv::test::TempDir dir;
    auto launcher = *corv::launcher_new(dir.path(), std::make_shared<corv::test::MemorySecrets>());
    auto a = launcher->instance_lock("survie");
    EXPECT_EQ(a, launcher->instance_lock("survie"));
    EXPECT_NE(a, launcher->instance_lock("Survie"));
    EXPECT_EQ(launcher->platform.os, corv::OsKind::Linux);
    EXPECT_EQ(launcher->platform.arch, "x86_64");
}

TEST(Launcher, ResettingTheInstallTokenStopsOnlyEarlierDownloaders) {
    corv::test::TempDir dir;
    auto launcher = *corv::launcher_new(dir.path(), std::make_shared<corv::test::MemorySecrets>());
    auto before = launcher->install_token();
    auto same = launcher->install_token();
    EXPECT_TRUE(before.cancel.same_as(same.cancel));
    EXPECT_FALSE(before.cancel.same_as(launcher->http.cancel)) << "the client keeps a token of its own";
    launcher->reset_install_token();
    EXPECT_TRUE(before.cancel.is_cancelled());
    EXPECT_TRUE(same.cancel.is_cancelled());
    auto after = launcher->install_token();
    EXPECT_FALSE(after.cancel.is_cancelled());
    EXPECT_FALSE(launcher->http.cancel.is_cancelled());
}

// A mode held for work on its instance: the lock inside the process and the
// file lock that keeps other launcher processes off, each holder a real
// process. A holder killed during the wait lets go of the mode.
TEST(Launcher, AModeHeldByAnotherProcessIsBusyAtOnceOrAfterTheWait) {
    enum class Holder { None, ThisProcess, OtherProcess, OtherKilledDuringTheWait };
    enum class Outcome { Held, None, Busy };
    struct Case {
        const char* what;
        Holder holder;
        corv::InstanceWait wait;
        Outcome outcome;
        bool waited;  // told the log it waits for another process
    };
    using W = corv::InstanceWait;
    const Case cases[] = {
        {"free, waited for", Holder::None, W::Wait, Outcome::Held, false},
        {"free, tried", Holder::None, W::Try, Outcome::Held, false},
        {"held by this process, tried", Holder::ThisProcess, W::Try, Outcome::None, false},
        {"held by another process, tried", Holder::OtherProcess, W::Try, Outcome::Busy, false},
        {"held by another process, waited for", Holder::OtherProcess, W::Wait, Outcome::Busy, true},
        {"held by another process killed during the wait", Holder::OtherKilledDuringTheWait, W::Wait, Outcome::Held, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corv::test::TempDir dir;
        corv::Runtime runtime;
        corv::test::LogCapture log;
        auto launcher = *corv::launcher_new(dir.path(), std::make_shared<corv::test::MemorySecrets>());
        std::optional<corv::test::ModeHeldElsewhere> elsewhere;
        if (c.holder == Holder::OtherProcess || c.holder == Holder::OtherKilledDuringTheWait)
            elsewhere.emplace(dir.path(), "survie");
        std::optional<corv::AsyncMutex::Guard> here;
        if (c.holder == Holder::ThisProcess) here = launcher->instance_lock("survie")->try_lock();

        auto taking = std::async(std::launch::async, [&] { return runtime.block_on(launcher->hold_instance("survie", c.wait)); });
        auto waiting = [&] { return !log.matching("is held by another Corvath process; waiting").empty(); };
        if (c.holder == Holder::OtherKilledDuringTheWait) {
            ASSERT_TRUE(corv::test::eventually(waiting));
            elsewhere->kill();
        }
        auto held = taking.get();
        EXPECT_EQ(waiting(), c.waited);
        const auto lock_file = corv::mode_lock_path(dir.path(), "survie");
        switch (c.outcome) {
            case Outcome::Held:
                ASSERT_TRUE(held && *held) << (held ? "none" : held.error().message());
                EXPECT_TRUE(corv::test::lock_held_elsewhere(lock_file)) << "the other processes see it held";
                EXPECT_TRUE(launcher->instance_lock("survie")->is_locked());
                held->reset();
                EXPECT_FALSE(corv::test::lock_held_elsewhere(lock_file));
                EXPECT_FALSE(launcher->instance_lock("survie")->is_locked());
                EXPECT_TRUE(std::filesystem::exists(lock_file)) << "the lock file stays";
                break;
            case Outcome::None: EXPECT_TRUE(held && !*held); break;
            case Outcome::Busy:
                ASSERT_FALSE(held);
                EXPECT_EQ(held.error().code(), "busy");
                EXPECT_EQ(held.error().message(),
                          "mode survie is being changed by another Corvath process; try again when it is done");
                EXPECT_FALSE(launcher->instance_lock("survie")->is_locked()) << "given back";
                break;
        }
    }
}

// A running game's hold: other processes see the game, this process never
// sees its own game as another's, and the hold goes once released. A game
// another process runs (its game lock) or watches (its watch lock) is seen by
// every job; only a game no process watches any more is taken over, and the
// purge's hold of every mode answers busy for both as for a mode another
// process changes.
TEST(Launcher, ARunningGamesHoldIsSeenByOtherProcessesOnly) {
    corv::test::TempDir dir;
    corv::Runtime runtime;
    auto launcher = *corv::launcher_new(dir.path(), std::make_shared<corv::test::MemorySecrets>());
    const auto game_lock = corv::game_lock_path(dir.path(), "survie");
    const auto watch_lock = corv::watch_lock_path(dir.path(), "survie");

    auto hold = runtime.block_on(launcher->hold_game("survie"));
    ASSERT_TRUE(hold) << hold.error().message();
    EXPECT_GE(hold->game_lock(), 0) << "the game lock, for the game to inherit";
    EXPECT_TRUE(corv::test::lock_held_elsewhere(game_lock)) << "another process sees the game";
    EXPECT_TRUE(corv::test::lock_held_elsewhere(watch_lock)) << "and its watcher";
    EXPECT_FALSE(launcher->game_runs_elsewhere("survie")) << "its own game is not another's";
    auto mode = runtime.block_on(launcher->hold_instance("survie", corv::InstanceWait::Try));
    EXPECT_TRUE(mode && *mode) << "the mode's own jobs still hold it";
    if (mode) mode->reset();
    hold->release();
    EXPECT_FALSE(corv::test::lock_held_elsewhere(game_lock));
    EXPECT_FALSE(corv::test::lock_held_elsewhere(watch_lock));
    EXPECT_TRUE(std::filesystem::exists(game_lock)) << "the lock files stay";
    EXPECT_TRUE(std::filesystem::exists(watch_lock));

    const std::string game_answer = "the game of survie runs in another Corvath process; close it first";
    struct Case {
        const char* what;
        std::filesystem::path held;
        bool game_elsewhere;
        bool taken_over;
        std::string purge_answer;
    };
    const Case cases[] = {
        {"a game another process started, nobody watching it", game_lock, true, true, game_answer},
        {"a game another process watches", watch_lock, true, false, game_answer},
        {"a mode another process changes", corv::mode_lock_path(dir.path(), "survie"), false, true,
         "mode survie is being changed by another Corvath process; try again when it is done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corv::test::ModeHeldElsewhere elsewhere(c.held);
        EXPECT_EQ(launcher->game_runs_elsewhere("survie"), c.game_elsewhere);
        auto taken = runtime.block_on(launcher->hold_game_taken_over("survie"));
        EXPECT_EQ(taken.ok(), c.taken_over);
        if (taken) {
            EXPECT_EQ(taken->game_lock(), -1) << "the game taken over holds its own";
            EXPECT_FALSE(launcher->game_runs_elsewhere("survie")) << "this process's game now";
            taken->release();
        } else {
            EXPECT_EQ(taken.error().message(), game_answer);
        }
        auto every = runtime.block_on(launcher->hold_every_mode());
        ASSERT_FALSE(every);
        EXPECT_EQ(every.error().code(), "busy");
        EXPECT_EQ(every.error().message(), c.purge_answer);
        EXPECT_FALSE(launcher->instance_lock("survie")->is_locked()) << "given back";
        elsewhere.kill();
        auto free = runtime.block_on(launcher->hold_every_mode());
        ASSERT_TRUE(free) << free.error().message();
        EXPECT_TRUE(corv::test::lock_held_elsewhere(game_lock));
        EXPECT_TRUE(corv::test::lock_held_elsewhere(watch_lock));
        EXPECT_TRUE(launcher->instance_lock("survie")->is_locked());
    }
}

// Another process's look at a game's locks (a shared lock, a moment long)
// is waited out by the take-over and the purge, which then hold the mode;
// here the look lasts until the test sees them wait, then its process ends.
TEST(Launcher, TheTakeOverAndThePurgeWaitOutAnotherProcesssLook) {
    corv::test::TempDir dir;
    corv::Runtime runtime;
    auto launcher = *corv::launcher_new(dir.path(), std::make_shared<corv::test::MemorySecrets>());
    enum class Taker { TakeOver, Purge };
    struct Case {
        const char* what;
        std::filesystem::path looked_at;
        Taker taker;
    };
    const Case cases[] = {
        {"the take-over, a look at the watch lock", corv::watch_lock_path(dir.path(), "survie"), Taker::TakeOver},
        {"the purge, a look at the watch lock", corv::watch_lock_path(dir.path(), "survie"), Taker::Purge},
        {"the purge, a look at the game lock", corv::game_lock_path(dir.path(), "survie"), Taker::Purge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corv::test::LogCapture log;
        corv::test::ModeHeldElsewhere look(c.looked_at, LOCK_SH);
        EXPECT_FALSE(launcher->game_runs_elsewhere("survie")) << "a look is no game";
        std::optional<corv::GameHold> taken_over;
        std::optional<corv::EveryModeHold> every;
        // The error's text, empty once held.
        auto taking = std::async(std::launch::async, [&]() -> std::string {
            if (c.taker == Taker::TakeOver) {
                auto taken = runtime.block_on(launcher->hold_game_taken_over("survie"));
                if (!taken) return taken.error().message();
                taken_over = std::move(*taken);
            } else {
                auto held = runtime.block_on(launcher->hold_every_mode());
                if (!held) return held.error().message();
                every = std::move(*held);
            }
            return {};
        });
        ASSERT_TRUE(corv::test::eventually(
            [&] { return !log.matching("another Corvath process looks at the game of survie; waiting").empty(); }));
        look.kill();
        EXPECT_EQ(taking.get(), "");
        EXPECT_TRUE(corv::test::lock_held_elsewhere(corv::watch_lock_path(dir.path(), "survie")));
    }
}

// A file system that refuses file locks (NFS without its lock daemon) leaves
// the jobs to the hold inside the process; a lock another opening holds, or
// any other error, does not.
TEST(Launcher, OnlyAFileSystemWithoutFileLocksIsPassedOver) {
    struct Case {
        int error;
        corv::FlockRefusal answer;
    };
    const Case cases[] = {
        {EWOULDBLOCK, corv::FlockRefusal::HeldElsewhere},
        {ENOLCK, corv::FlockRefusal::NoLocks},
        {EOPNOTSUPP, corv::FlockRefusal::NoLocks},
        {EBADF, corv::FlockRefusal::Failed},
        {EIO, corv::FlockRefusal::Failed},
        {EINVAL, corv::FlockRefusal::Failed},
    };
    for (const Case& c : cases) EXPECT_EQ(corv::flock_refusal(c.error), c.answer) << c.error;
}

// A job's snapshot carries the context's endpoints, platform, address policy
// and data folder, and the job's own network pair: resetting the install
// token reaches the downloads made through it.
TEST(Launcher, InstallContextCarriesTheJobsNetworkPair) {
    corv::test::TempDir dir;
    corv::LauncherEndpoints endpoints;
    endpoints.game = corv::GameEndpoints("http://127.0.0.1:1/m.json", "http://127.0.0.1:1/o", "http://127.0.0.1:1/j.json");
    endpoints.document_urls.loopback_http = true;
    auto launcher = *corv::launcher_new(dir.path(), std::make_shared<corv::test::MemorySecrets>(), endpoints);
    auto context = launcher->install_context(launcher->install_token());
    EXPECT_EQ(context.endpoints.version_manifest, "http://127.0.0.1:1/m.json");
    EXPECT_EQ(context.endpoints.asset_objects, "http://127.0.0.1:1/o");
    EXPECT_EQ(context.endpoints.java_runtime_index, "http://127.0.0.1:1/j.json");
    EXPECT_EQ(context.platform.arch, "x86_64");
    EXPECT_EQ(context.data_root, dir.path());
    EXPECT_TRUE(context.urls.loopback_http);
    EXPECT_FALSE(launcher->install_context(launcher->install_token()).network.cancel.is_cancelled());
    launcher->reset_install_token();
    EXPECT_TRUE(context.network.cancel.is_cancelled());
    EXPECT_FALSE(corv::LauncherEndpoints{}.document_urls.loopback_http) << "https only unless a tool says otherwise";
}

// Opening asks nothing of the keyring, so a locked one does not keep the
// launcher from starting; the launcher's own store then refuses the tokens
// sealed under the unlocked keyring, and writes nothing in their place.
TEST(Launcher, OpensWithTheKeyringLockedAndItsStoreRefusesUntilUnlocked) {
    corv::test::KeyringFixture keyring;
    keyring.start_bus();
    keyring.start_keyring(corv::test::KeyringMode::unlocked);
    const auto account = *corv::Uuid::parse("6a2f41a3-c54c-fce8-32d2-0324e1c32e22");
    const corv::accounts::MicrosoftTokens tokens{"refresh", "access", 1700000000000};
    auto unlocked = corv::open_launcher(keyring.data_root());
    ASSERT_TRUE(unlocked.ok()) << unlocked.error().message();
    EXPECT_EQ((*unlocked)->data_root, keyring.data_root());
    ASSERT_TRUE((*unlocked)->secrets->set(account, tokens).ok());
    const std::string sealed = corv::test::read_file(keyring.data_root() / "secrets.bin");

    keyring.restart_keyring(corv::test::KeyringMode::locked);
    auto locked = corv::open_launcher(keyring.data_root());
    ASSERT_TRUE(locked.ok()) << locked.error().message();
    auto refused = (*locked)->secrets->get(account);
    ASSERT_FALSE(refused.ok()) << "a locked keyring must not give the tokens";
    EXPECT_EQ(refused.error().code(), "keyring_unavailable");
    auto not_written = (*locked)->secrets->set(account, {"other", "other", 1});
    ASSERT_FALSE(not_written.ok());
    EXPECT_EQ(not_written.error().code(), "keyring_unavailable");
    EXPECT_EQ(corv::test::read_file(keyring.data_root() / "secrets.bin"), sealed);

    keyring.restart_keyring(corv::test::KeyringMode::unlocked);
    auto after = (*locked)->secrets->get(account);
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(*after, tokens);
}

}  // namespace
