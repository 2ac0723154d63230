// The data purge, in-process and through `corv-launcher --purge-data`, and
// the resolution of the folders it removes.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/launch/running.hpp"
#include "core/paths.hpp"
#include "core/purge/purge.hpp"
#include "core/system/system.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/keyring_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using corv::test::TempDir;

namespace {

// A real child process standing in for the game: by default a copy of
// `sleep` run from the data folder's Java runtimes, as a game would be.
struct SleepingGame {
    corv::test::Child child;
    pid_t pid = -1;
    explicit SleepingGame(const fs::path& root, bool under_java = true) {
        fs::path program = "/bin/sleep";
        if (under_java) {
            program = root / "shared/java/runtime/bin/sleep";
            fs::create_directories(program.parent_path());
            fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
        }
        child = corv::test::Child::start(program.string(), {"300"});
        pid = child.pid();
        // Wait until the exec happened: the process then runs the program.
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::weakly_canonical(program)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool alive() const { return corv::process_start_time(static_cast<std::uint32_t>(pid)).has_value(); }
};

// What a data folder holds, the sign-in secrets and their set-aside copies included.
const std::vector<std::string> kDataFiles = {
    "config.json",      "accounts.json", "secrets.bin", "secrets.bin.broken", "secrets.json.broken",
    "instances/m/instance.json", "shared/versions/1.21/1.21.jar", "cache/art/0a.png",
};

void fill_data_folder(const fs::path& root) {
    for (const auto& f : kDataFiles) corv::test::write_file(root / f, "data " + f);
}

// A short pause keeps the five attempts of a failing removal quick.
constexpr std::chrono::milliseconds kShortPause{10};

std::vector<fs::path> paths_of(const std::vector<corv::LeftPath>& left) {
    std::vector<fs::path> out;
    for (const auto& l : left) out.push_back(l.path);
    return out;
}

TEST(Purge, StopsTheRecordedGameAndRemovesTheFolder) {
    TempDir dir;
    auto root = dir / "CorvLauncher";
    fill_data_folder(root);
    SleepingGame game(root);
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
    SleepingGame game(root);
    auto start = corv::process_start_time(static_cast<std::uint32_t>(game.pid));
    ASSERT_TRUE(corv::write_running_game(root, {"m", static_cast<std::uint32_t>(game.pid), *start + 7, 1}).ok());
    corv::test::LogCapture logs;
    EXPECT_TRUE(corv::purge_data_dir(root).empty());
    EXPECT_TRUE(game.alive());
    EXPECT_TRUE(logs.matching("stopping the game").empty());
}

TEST(Purge, LeavesAProcessOutsideTheJavaRuntimesAlone) {
    // The recorded id and start time match, but the program is not one of
    // the launcher's Java runtimes: not the game.
    TempDir dir;
    auto root = dir / "CorvLauncher";
    fill_data_folder(root);
    SleepingGame game(root, false);
    auto start = corv::process_start_time(static_cast<std::uint32_t>(game.pid));
    ASSERT_TRUE(corv::write_running_game(root, {"m", static_cast<std::uint32_t>(game.pid), *start, 1}).ok());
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
    const fs::path root = keyring.data_root();
    fill_data_folder(root);
    EXPECT_TRUE(corv::purge_data_dir(root).empty());
    EXPECT_FALSE(keyring.lookup("CorvLauncher", "wzgcrha-xpx").has_value());
    EXPECT_FALSE(fs::exists(root));
    // A second purge finds no entry: still a success.
    EXPECT_TRUE(corv::purge_data_dir(root).empty());
}

TEST(Purge, WithoutASessionBusTheKeyringIsOnlyLogged) {
    corv::test::KeyringFixture keyring;  // no bus started
    const fs::path root = keyring.data_root();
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

TEST(Purge, RemovesAllItCanAndNamesWhatIsLeft) {
    TempDir dir;
    auto root = dir / "CorvLauncher";
    fill_data_folder(root);
    Blocker blocker(root);
    if (blocker.mount_point.empty() && geteuid() == 0) GTEST_SKIP() << "no way to block a removal here";
    const fs::path blocked = blocker.mount_point.empty() ? root / "shared/locked/file" : root / "shared/locked";
    corv::test::LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    auto left = corv::purge_data_dir(root, kShortPause);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // A mount point is never entered: the file system mounted there is not ours.
    EXPECT_EQ(paths_of(left), std::vector<fs::path>{blocked});
    EXPECT_TRUE(fs::exists(root / "shared/locked/file"));
    for (const auto& f : kDataFiles) EXPECT_FALSE(fs::exists(root / f)) << f;
    EXPECT_GE(elapsed, 4 * kShortPause) << "four pauses between five attempts";
    auto warnings = logs.matching("data folder not fully removed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("root=" + root.string()), std::string::npos);
    EXPECT_NE(warnings[0].find(blocked.string()), std::string::npos);
}

// Links in and at the data folder: whatever they point to belongs to the user
// and is never touched. The data folder being a link is refused and reported,
// so the purge never claims a success while the data stays.
TEST(Purge, NeverRemovesThroughALink) {
    struct Case {
        const char* name;
        bool root_is_link;
    };
    for (const Case c : {Case{"links inside the data folder", false}, Case{"the data folder is a link", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path user = dir / "user";
        corv::test::write_file(user / "photos/cat.png", "cat");
        corv::test::write_file(user / "notes.txt", "notes");
        const fs::path root = dir / "CorvLauncher";
        const fs::path real = c.root_is_link ? dir / "elsewhere" : root;
        fill_data_folder(real);
        if (c.root_is_link) fs::create_directory_symlink(real, root);
        fs::create_directory_symlink(user / "photos", real / "instances/m/screenshots");
        fs::create_symlink(user / "notes.txt", real / "shared/options.txt");
        fs::create_directory_symlink(user, real / "cache/art/folder");

        auto left = corv::purge_data_dir(root, kShortPause);

        EXPECT_EQ(corv::test::read_file(user / "photos/cat.png"), "cat");
        EXPECT_EQ(corv::test::read_file(user / "notes.txt"), "notes");
        if (c.root_is_link) {
            ASSERT_EQ(paths_of(left), std::vector<fs::path>{root});
            EXPECT_NE(left[0].error.message().find("symbolic link"), std::string::npos) << left[0].error.message();
            EXPECT_TRUE(fs::is_symlink(root));
            for (const auto& f : kDataFiles) EXPECT_TRUE(fs::exists(real / f)) << f;
        } else {
            EXPECT_TRUE(left.empty()) << corv::describe_left(left);
            EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
        }
    }
}

// One rule for the user's base folders; a relative value is never used.
TEST(DataFolder, ResolvedByOneRule) {
    struct Case {
        std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
        std::optional<fs::path> data, config, cache;
    };
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const fs::path db_home = pw->pw_dir;
    const std::optional<std::string> unset;
    const std::vector<Case> cases = {
        {{{"XDG_DATA_HOME", "/x/y"}, {"HOME", "/home/p"}}, "/x/y/CorvLauncher", "/home/p/.config", "/home/p/.cache"},
        {{{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/home/p"}},
         "/home/p/.local/share/CorvLauncher", "/home/p/.config", "/c"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/p"}}, "/home/p/.local/share/CorvLauncher", "/home/p/.config", "/home/p/.cache"},
        // A relative HOME is no home, and no other home is taken in its place.
        {{{"XDG_DATA_HOME", unset}, {"HOME", "home/p"}}, std::nullopt, std::nullopt, std::nullopt},
        {{{"XDG_DATA_HOME", "/x/y"}, {"HOME", "."}}, "/x/y/CorvLauncher", std::nullopt, std::nullopt},
        // No HOME at all: the user database's entry.
        {{{"XDG_DATA_HOME", unset}, {"HOME", unset}}, db_home / ".local/share/CorvLauncher", db_home / ".config",
         db_home / ".cache"},
    };
    const char* names[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"};
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* n : names)
        if (const char* v = std::getenv(n)) saved[n] = v;
        else saved[n] = unset;
    auto apply = [](const std::map<std::string, std::optional<std::string>>& env) {
        for (const auto& [k, v] : env) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
    };
    for (const auto& c : cases) {
        apply(saved);
        for (const char* n : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(n);
        apply(c.env);
        EXPECT_EQ(corv::data_dir(), c.data);
        EXPECT_EQ(corv::xdg_base_dir(corv::XdgBase::config), c.config);
        EXPECT_EQ(corv::xdg_base_dir(corv::XdgBase::cache), c.cache);
    }
    apply(saved);
}

// ---- the command-line switch ----

struct RunResult {
    int exit_code = -1;
    std::string output;
};

// The launcher where another user can start it too: the build tree may lie
// in a folder only its owner can enter (a clone in a private temporary
// folder), so the runs use a copy in a folder anyone may enter, made once.
const std::string& launcher_for_anyone() {
    static TempDir dir("corv-purge-launcher");
    static const std::string exe = [] {
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        auto copy = dir / "corv-launcher";
        fs::copy_file((corv::test::binary_dir() / "app/corv-launcher").string(), copy);
        return copy.string();
    }();
    return exe;
}

// Runs the launcher with exactly `env`, in `cwd` when given, started through
// `wrapper` (a program and its arguments) when given.
RunResult run_launcher(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       uid_t as_uid = 0, const std::vector<std::string>& wrapper = {}, const fs::path& cwd = {}) {
    const std::string& exe = launcher_for_anyone();
    corv::test::ChildOptions options;
    options.env = env;
    options.cwd = cwd;
    options.output = corv::test::ChildOutput::pipe;
    if (as_uid != 0) options.uid = as_uid;
    std::vector<std::string> argv = wrapper;
    argv.push_back(exe);
    argv.insert(argv.end(), args.begin(), args.end());
    corv::test::Child child =
        corv::test::Child::start(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), options);
    // A hang guard beyond the longest wrapper's own limit.
    corv::test::ChildExit end = child.wait(std::chrono::seconds(180));
    RunResult r;
    r.output = end.out;
    r.exit_code = end.code.value_or(-1);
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
    SleepingGame game(root);
    auto start = corv::process_start_time(static_cast<std::uint32_t>(game.pid));
    ASSERT_TRUE(corv::write_running_game(root, {"m", static_cast<std::uint32_t>(game.pid), *start, 1}).ok());
    auto filled = run_launcher({"--minimized", "--purge-data", "--whatever"}, {xdg, home});
    EXPECT_EQ(filled.exit_code, 0);
    EXPECT_EQ(filled.output, "");
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(game.alive());

    // A path that cannot be removed: exit 2, and the path is named.
    fill_data_folder(root);
    {
        Blocker blocker(root);
        if (!blocker.mount_point.empty()) {
            auto left = run_launcher({"--purge-data"}, {xdg, home});
            EXPECT_EQ(left.exit_code, 2);
            EXPECT_NE(left.output.find("not removed: " + blocker.mount_point.string()), std::string::npos) << left.output;
        }
    }
    fs::remove_all(root);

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

// Everything the launcher leaves on the machine, as the in-window purge
// removes it: the data folder, the autostart entry and the shell's own
// folders (web storage, logs). Run as an unprivileged user so that a folder
// without write permission really stops a removal.
class PurgeEverything : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root = dir / "data/CorvLauncher";
    fs::path autostart = dir / "config/autostart/com.corvath.launcher.desktop";
    fs::path shell_data = dir / "data/com.corvath.launcher";
    fs::path shell_cache = dir / "cache/com.corvath.launcher";
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir / "data").string(),
                                    "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                    "XDG_CACHE_HOME=" + (dir / "cache").string(), "HOME=" + (dir / "home").string()};

    void plant() {
        fill_data_folder(root);
        corv::test::write_file(autostart, "[Desktop Entry]\n");
        corv::test::write_file(shell_data / "logs/Corvath.log", "log");
        corv::test::write_file(shell_data / "localstorage/app.localstorage", "storage");
        corv::test::write_file(shell_cache / "WebKitCache/x", "cache");
    }

    // Gives the whole tree to `nobody`, so that the purge run as that user
    // meets only the obstacles a test puts there.
    void give_to_nobody() {
        chmod(dir.path().c_str(), 0755);
        for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it)
            ASSERT_EQ(lchown(it->path().c_str(), 65534, 65534), 0) << it->path();
    }

    RunResult purge_as_nobody() {
        return run_launcher({"--purge-data"}, env, 0, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
};

TEST_F(PurgeEverything, RemovesTheAutostartEntryAndTheShellFolders) {
    plant();
    give_to_nobody();
    auto r = purge_as_nobody();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "");
    for (const auto& p : {root, autostart, shell_data, shell_cache}) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(PurgeEverything, AnUnremovablePartLeavesOnlyItselfAndExitsTwo) {
    plant();
    const fs::path locked = root / "shared/locked";
    corv::test::write_file(locked / "file", "x");
    give_to_nobody();
    chmod(locked.c_str(), 0500);
    auto r = purge_as_nobody();
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_EQ(r.output, "not removed: " + (locked / "file").string() + " (Permission denied (os error 13))\n");
    EXPECT_TRUE(fs::exists(locked / "file"));
    for (const auto& f : kDataFiles) EXPECT_FALSE(fs::exists(root / f)) << f;
    for (const auto& p : {autostart, shell_data, shell_cache}) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(PurgeEverything, ALinkedDataFolderIsNotReportedAsPurged) {
    plant();
    const fs::path real = dir / "disk/CorvLauncher";
    fs::create_directories(real.parent_path());
    fs::rename(root, real);
    fs::create_directory_symlink(real, root);
    auto r = run_launcher({"--purge-data"}, env);
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find("not removed: " + root.string() + " (a symbolic link"), std::string::npos) << r.output;
    for (const auto& f : kDataFiles) EXPECT_TRUE(fs::exists(real / f)) << f;
    EXPECT_TRUE(fs::is_symlink(root));
    // The rest goes all the same.
    for (const auto& p : {autostart, shell_data, shell_cache}) EXPECT_FALSE(fs::exists(p)) << p;
}

// A relative HOME is no home: a folder relative to the working directory is
// never purged.
TEST(PurgeSwitch, RelativeHomeIsNoHome) {
    TempDir dir;
    const fs::path lookalike = dir / "rel/.local/share/CorvLauncher";
    fill_data_folder(lookalike);
    struct Case {
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {{"HOME=rel"}},
        {{"HOME=rel", "XDG_DATA_HOME=rel/.local/share"}},
        {{"HOME=./rel", "XDG_DATA_HOME="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.back());
        auto purge = run_launcher({"--purge-data"}, c.env, 0, {}, dir.path());
        EXPECT_EQ(purge.exit_code, 1);
        EXPECT_EQ(purge.output, "");
        for (const auto& f : kDataFiles) EXPECT_TRUE(fs::exists(lookalike / f)) << f;
    }

}

// A start that fails ends with "error while running Corvath" and the reason on
// standard error, and in the log file when there is a log folder.
TEST(Start, AFailedStartEndsWithItsMessage) {
    if (access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "needs xvfb-run";
    TempDir dir;
    const fs::path lookalike = dir / "rel/.local/share/CorvLauncher";
    fill_data_folder(lookalike);
    // A file where the data folder should be.
    corv::test::write_file(dir / "data/CorvLauncher", "not a folder");
    const fs::path log_file = dir / "data/com.corvath.launcher/logs/Corvath.log";
    struct Case {
        std::string home, xdg_data;
        std::string reason;
        bool logged;
    };
    const Case cases[] = {
        {"rel", "", "cannot resolve the user data directory", false},
        {(dir / "home").string(), (dir / "data").string(),
         "io error at " + (dir / "data/CorvLauncher").string() + ": Not a directory (os error 20)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        std::vector<std::string> env = {"HOME=" + c.home, "XDG_DATA_HOME=" + c.xdg_data, "PATH=/usr/bin:/bin",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
        auto start = run_launcher({}, env, 0, {"timeout", "60", "xvfb-run", "-a"}, dir.path());
        EXPECT_NE(start.exit_code, 0);
        const std::string message = "error while running Corvath: " + c.reason;
        EXPECT_NE(start.output.find(message), std::string::npos) << start.output;
        if (c.logged) {
            ASSERT_TRUE(fs::exists(log_file));
            EXPECT_NE(corv::test::read_file(log_file).find(message), std::string::npos);
        }
    }
    // Nothing was made or removed below the working directory.
    for (const auto& f : kDataFiles) EXPECT_TRUE(fs::exists(lookalike / f)) << f;
    EXPECT_FALSE(fs::exists(dir / "rel/.local/share/com.corvath.launcher"));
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
