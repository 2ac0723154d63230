// The data purge, in-process and through `corv-launcher --purge-data`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/launch/running.hpp"
#include "core/purge/purge.hpp"
#include "core/system/system.hpp"
#include "tests/support/keyring_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using corv::test::TempDir;

namespace {

// A real child process standing in for the game.
struct SleepingGame {
    pid_t pid = -1;
    SleepingGame() {
        pid = fork();
        if (pid == 0) {
            execlp("sleep", "sleep", "300", nullptr);
            _exit(127);
        }
        // Wait until the exec happened so the start time is the game's own.
        for (int i = 0; i < 100 && !corv::process_start_time(static_cast<std::uint32_t>(pid)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~SleepingGame() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool alive() const { return corv::process_start_time(static_cast<std::uint32_t>(pid)).has_value(); }
};

// A reaper keeps the killed child from lingering as a zombie of ours; the
// purge itself only waits until the start time is gone.
void fill_data_folder(const fs::path& root) {
    corv::test::write_file(root / "config.json", "{}");
    corv::test::write_file(root / "instances/m/instance.json", "{}");
    corv::test::write_file(root / "shared/versions/1.21/1.21.jar", "jar");
}

TEST(Purge, StopsTheRecordedGameAndRemovesTheFolder) {
    TempDir dir;
    auto root = dir / "CorvLauncher";
    fill_data_folder(root);
    SleepingGame game;
    auto start = corv::process_start_time(static_cast<std::uint32_t>(game.pid));
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE(corv::write_running_game(root, {"m", static_cast<std::uint32_t>(game.pid), *start, 1}).ok());

    corv::test::LogCapture logs;
    auto left = corv::purge_data_dir(root);
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(game.alive());
    EXPECT_EQ(logs.matching("stopping the game before removing its files").size(), 1u);
    EXPECT_EQ(logs.matching("pid=" + std::to_string(game.pid)).size(), 1u);
}

TEST(Purge, LeavesAProcessWithAnotherStartTimeAlone) {
    TempDir dir;
    auto root = dir / "CorvLauncher";
    fill_data_folder(root);
    SleepingGame game;
    auto start = corv::process_start_time(static_cast<std::uint32_t>(game.pid));
    ASSERT_TRUE(corv::write_running_game(root, {"m", static_cast<std::uint32_t>(game.pid), *start + 7, 1}).ok());
    corv::test::LogCapture logs;
    EXPECT_TRUE(corv::purge_data_dir(root).empty());
    EXPECT_TRUE(game.alive());
    EXPECT_TRUE(logs.matching("stopping the game").empty());
}

TEST(Purge, ForgetsTheDataKeyInARealKeyring) {
    corv::test::KeyringFixture keyring;
    keyring.start_bus();
    keyring.start_keyring(corv::test::KeyringMode::unlocked);
    keyring.store("CorvLauncher", "wzgcrha-xpx", "c2VjcmV0");
    ASSERT_TRUE(keyring.lookup("CorvLauncher", "wzgcrha-xpx").has_value());
    const fs::path root = keyring.data_dir();
    fill_data_folder(root);
    EXPECT_TRUE(corv::purge_data_dir(root).empty());
    EXPECT_FALSE(keyring.lookup("CorvLauncher", "wzgcrha-xpx").has_value());
    EXPECT_FALSE(fs::exists(root));
    // A second purge finds no entry: still a success.
    EXPECT_TRUE(corv::purge_data_dir(root).empty());
}

TEST(Purge, WithoutASessionBusTheKeyringIsOnlyLogged) {
    corv::test::KeyringFixture keyring;  // no bus started
    const fs::path root = keyring.data_dir();
    fill_data_folder(root);
    corv::test::LogCapture logs;
    EXPECT_TRUE(corv::purge_data_dir(root).empty());
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(logs.matching("keyring entry not removed").size(), 1u);
}

TEST(Purge, NoFolderIsAlreadyDone) {
    TempDir dir;
    EXPECT_TRUE(corv::purge_data_dir(dir / "CorvLauncher").empty());
}

// Makes a path inside `root` impossible to remove: a mount point when the
// machine lets us mount, else a read-only folder holding a file.
struct Blocker {
    fs::path mount_point;
    explicit Blocker(const fs::path& root) {
        auto sub = root / "shared/locked";
        fs::create_directories(sub);
        if (mount("tmpfs", sub.c_str(), "tmpfs", 0, "size=1m") == 0) {
            mount_point = sub;
            corv::test::write_file(sub / "file", "x");
            return;
        }
        corv::test::write_file(sub / "file", "x");
        chmod(sub.c_str(), 0500);
    }
    ~Blocker() {
        if (!mount_point.empty()) umount(mount_point.c_str());
    }
};

TEST(Purge, AFolderThatCannotBeRemovedIsReportedAfterFiveAttempts) {
    TempDir dir;
    auto root = dir / "CorvLauncher";
    fill_data_folder(root);
    Blocker blocker(root);
    if (blocker.mount_point.empty() && geteuid() == 0) GTEST_SKIP() << "no way to block a removal here";
    corv::test::LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    auto left = corv::purge_data_dir(root);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], root);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500)) << "four pauses of 400 ms between five attempts";
    auto warnings = logs.matching("data folder not fully removed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("root=" + root.string()), std::string::npos);
}

// ---- the command-line switch ----

struct RunResult {
    int exit_code = -1;
    std::string output;
};

RunResult run_launcher(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       uid_t as_uid = 0) {
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        clearenv();
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        if (as_uid != 0 && setuid(as_uid) != 0) _exit(126);
        std::string exe = std::string(CORV_BINARY_DIR) + "/app/corv-launcher";
        std::vector<char*> argv{exe.data()};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    RunResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(PurgeSwitch, ExitCodes) {
    TempDir dir;
    const std::string xdg = "XDG_DATA_HOME=" + dir.path().string();
    const std::string home = "HOME=" + (dir / "home").string();

    // Nothing there: exit 0, nothing printed.
    auto empty = run_launcher({"--purge-data"}, {xdg, home});
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.output, "");

    // A filled folder with a recorded running game, switches in any order.
    auto root = dir / "CorvLauncher";
    fill_data_folder(root);
    SleepingGame game;
    auto start = corv::process_start_time(static_cast<std::uint32_t>(game.pid));
    ASSERT_TRUE(corv::write_running_game(root, {"m", static_cast<std::uint32_t>(game.pid), *start, 1}).ok());
    auto filled = run_launcher({"--minimized", "--purge-data", "--whatever"}, {xdg, home});
    EXPECT_EQ(filled.exit_code, 0);
    EXPECT_EQ(filled.output, "");
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(game.alive());

    // A path that cannot be removed: exit 2.
    fill_data_folder(root);
    {
        Blocker blocker(root);
        if (!blocker.mount_point.empty() || geteuid() != 0) {
            auto left = run_launcher({"--purge-data"}, {xdg, home});
            EXPECT_EQ(left.exit_code, 2);
            EXPECT_EQ(left.output, "");
        }
    }

    // A relative XDG_DATA_HOME is ignored in favour of HOME.
    auto home_root = dir / "home/.local/share/CorvLauncher";
    fill_data_folder(home_root);
    EXPECT_EQ(run_launcher({"--purge-data"}, {"XDG_DATA_HOME=data", home}).exit_code, 0);
    EXPECT_FALSE(fs::exists(home_root));
}

TEST(PurgeSwitch, NoDataFolderExitsOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a user id without a user database entry";
    // No HOME, no XDG_DATA_HOME and a user id that the user database does not know.
    auto r = run_launcher({"--purge-data"}, {}, 54321);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "");
}

TEST(PurgeSwitch, LookalikeArgumentsDoNotPurge) {
    TempDir dir;
    auto root = dir / "CorvLauncher";
    fill_data_folder(root);
    for (std::string arg : {"--purge-data=1", "--Purge-Data", "--purge-data-now"}) {
        run_launcher({arg}, {"XDG_DATA_HOME=" + dir.path().string(), "HOME=" + dir.path().string()});
        EXPECT_TRUE(fs::exists(root / "config.json")) << arg;
    }
}

}  // namespace
