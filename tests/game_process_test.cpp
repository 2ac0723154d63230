// The game process from its start to its announced end, with a real JVM
// running the fake game (tests/data/fake-game): lines reaching the console
// feed, exit codes and crash texts, a grandchild holding the output pipes,
// the stop, the take-over of a game left running, and the access token kept
// out of the feed and the logs.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands/events.hpp"
#include "app/logs/game_session.hpp"
#include "app/state/game_slot.hpp"
#include "core/instance/record.hpp"
#include "core/json/json.hpp"
#include "core/install/version_hold.hpp"
#include "core/fs/temp_name.hpp"
#include "core/java/builds.hpp"
#include "core/java/runtime.hpp"
#include "core/launch/process.hpp"
#include "core/launch/running.hpp"
#include "core/launcher/instance_hold.hpp"
#include "core/paths.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_game.hpp"
#include "tests/support/held_mode.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "eyJraWQiOiJhYmMifQ.game-session-token-that-must-stay-hidden.c2ln";

// Collects what the supervision reports, without an application around it.
struct Collected {
    std::mutex mutex;
    std::vector<GameEvent> events;
    std::promise<void> exited;

    GameEventSink sink() {
        return [this](const GameEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
            if (e.kind == GameEvent::Kind::Exited) exited.set_value();
        };
    }
    std::vector<std::string> lines(GameEvent::Kind kind) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.kind == kind) out.push_back(e.line);
        return out;
    }
};

// The lines of every `corv://game-log` batch, in order, and the batches' sizes.
struct Feed {
    std::vector<app::GameLogLine> lines;
    std::vector<std::size_t> batches;
};

Feed console_feed(test::FakeShell& shell) {
    Feed feed;
    for (const auto& e : shell.events_named(app::events::GameLog::name)) {
        EXPECT_EQ(e.target, app::EventTarget::ConsoleOnly);
        auto parsed = json::from_text<std::vector<app::GameLogLine>>(e.payload);
        EXPECT_TRUE(parsed) << e.payload;
        if (!parsed) continue;
        feed.batches.push_back(parsed->size());
        for (auto& l : *parsed) feed.lines.push_back(std::move(l));
    }
    return feed;
}

std::vector<std::string> state_events(test::FakeShell& shell) {
    std::vector<std::string> out;
    for (const auto& e : shell.events_named(app::events::GameStateChanged::name)) out.push_back(e.payload);
    return out;
}

// A play as the play task runs it, from the built command on: the game is
// started, watched, recorded and stored in the slot the job claimed.
struct Play {
    test::AppFixture& f;
    std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
    std::uint32_t pid = 0;

    Play(test::AppFixture& fixture, const std::string& properties, bool online = true) : f(fixture) {
        const fs::path java = test::link_fake_java(f.data);
        const fs::path instance = instance_dir(f.data, "alpha");
        fs::create_directories(instance);
        test::set_fake_game(instance, properties);
        EXPECT_TRUE(mark_installed(f.data, "alpha", "fake-1"));
        auto profile = test::fake_game_profile(java);
        accounts::Account account{AccountKind::Microsoft, "Steve", *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")};
        auto auth = online ? launch::online_auth(account, std::string(kToken)) : launch::offline_auth(account);
        HostPlatform platform;
        auto command = launch::build_launch_command(
            {instance, std::nullopt, profile, f.data, auth, platform, "CorvLauncher", "0.1.16", 256});
        EXPECT_TRUE(command);
        EXPECT_FALSE(app::try_begin_job(f.state->game, "alpha"));
        const std::uint64_t started = now_ms();
        auto handler = app::new_game_log_forwarder(f.app, "alpha", stop_requested, false);
        auto game = start_game(*command, handler, [data = fs::path(f.data), started] { record_game_end(data, "alpha", started); });
        EXPECT_TRUE(game) << game.error().message();
        if (!game) return;
        pid = game->pid;
        f.app->spawn(std::move(game->watcher), "game watcher");
        auto start = process_start_time(pid);
        if (start) {
            EXPECT_TRUE(write_running_game(f.data, {"alpha", pid, *start, started}));
        }
        EXPECT_FALSE(app::install_running_game(f.state->game, game->game, stop_requested, [] {}));
    }

    // The `corv://game-state` payload that ended the game.
    std::string stopped() {
        std::string found;
        EXPECT_TRUE(test::eventually([&] {
            for (const auto& p : state_events(f.shell))
                if (p.find("\"stopped\"") != std::string::npos) found = p;
            return !found.empty();
        }));
        return found;
    }
};

TEST(GameProcessTest, FeedsTheConsoleAndReportsHowTheGameEnded) {
    struct Case {
        std::string properties;
        std::string stopped;
    } cases[] = {
        {"exit=0", R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})"},
        {"stderr=[Render thread/ERROR]: Missing texture|  \nexit=3",
         R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":3,)"
         R"("error":{"code":"game_crashed","message":"le jeu s'est fermé avec le code 3"}})"},
        {"throw=Renderer failed",
         R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":1,)"
         R"("error":{"code":"game_crashed","message":"IllegalStateException: Renderer failed"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.properties);
        test::AppFixture f;
        Play play(f, c.properties + "\nlines=1200\n");
        EXPECT_EQ(play.stopped(), c.stopped);
        EXPECT_EQ(app::slot_state(f.state->game), app::SlotState{});
        EXPECT_FALSE(fs::exists(running_game_path(f.data)));

        // Every line, in order within its stream, the last batch included.
        Feed feed;
        EXPECT_TRUE(test::eventually([&] {
            feed = console_feed(f.shell);
            return feed.lines.size() >= 1 + 8 + 1 + 1200;
        }));
        std::vector<std::string> out;
        for (const auto& l : feed.lines)
            if (l.stream == "stdout") out.push_back(l.line);
        ASSERT_GE(out.size(), 1210u);
        EXPECT_EQ(out[0], "fake game started");
        EXPECT_EQ(out.back(), "line 1200");
        for (std::size_t i = 0; i < 1200; ++i) ASSERT_EQ(out[out.size() - 1200 + i], "line " + std::to_string(i + 1));
        for (auto n : feed.batches) EXPECT_LE(n, app::kConsoleBatchLines);
    }
}

TEST(GameProcessTest, KeepsTheAccessTokenOutOfTheFeedTheLogsAndTheErrors) {
    test::LogCapture log;
    test::AppFixture f;
    // The game prints the token's length, never the token; the crash line
    // carrying the token itself is blanked before anything sees it.
    Play play(f, "stderr=java.lang.IllegalStateException: bad session " + std::string(kToken) + "\nexit=2\n");
    const std::string stopped = play.stopped();
    EXPECT_NE(stopped.find("IllegalStateException: bad session [hidden]"), std::string::npos) << stopped;

    Feed feed;
    EXPECT_TRUE(test::eventually([&] {
        feed = console_feed(f.shell);
        return feed.lines.size() >= 10;
    }));
    bool length_line = false;
    for (const auto& l : feed.lines) {
        EXPECT_EQ(l.line.find(kToken), std::string::npos) << l.line;
        length_line = length_line || l.line == "arg: <token of " + std::to_string(kToken.size()) + " characters>";
    }
    EXPECT_TRUE(length_line);
    for (const auto& e : f.shell.events()) EXPECT_EQ(e.payload.find(kToken), std::string::npos) << e.name;
    for (const auto& l : log.all()) EXPECT_EQ(l.text.find(kToken), std::string::npos) << l.text;
}

TEST(GameProcessTest, AGrandchildHoldingThePipesDoesNotKeepTheGameRunning) {
    test::AppFixture f;
    Play play(f, "grandchild=120\nexit=0\n");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(play.stopped(), R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);

    pid_t grandchild = 0;
    for (const auto& l : console_feed(f.shell).lines)
        if (l.line.rfind("grandchild ", 0) == 0) grandchild = std::stoi(l.line.substr(11));
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild is still there, holding the pipes";
    ::kill(grandchild, SIGKILL);
}

TEST(GameProcessTest, StopRepliesAtOnceAndTheStoppedStateFollows) {
    test::AppFixture f;
    Play play(f, "sleep_ms=-1\n");
    EXPECT_TRUE(test::eventually([&] { return console_feed(f.shell).lines.size() >= 1; }));
    EXPECT_EQ(app::slot_state(f.state->game), (app::SlotState{app::SlotState::Kind::Running, "alpha"}));

    const auto asked = std::chrono::steady_clock::now();
    app::stop_running_game(f.state->game);
    app::stop_running_game(f.state->game);  // a second stop sends nothing more
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    // Killed on request: no exit code, no crash.
    EXPECT_EQ(play.stopped(), R"({"modeId":"alpha","state":"stopped","background":false})");
    EXPECT_EQ(state_events(f.shell).size(), 1u);
    auto record = read_instance_record(f.data, "alpha");
    ASSERT_TRUE(record && *record);
    EXPECT_GT((*record)->playtimeMs, 0u);

    app::stop_running_game(f.state->game);  // nothing runs: nothing happens
    EXPECT_EQ(app::slot_state(f.state->game), app::SlotState{});
}

// running.json records the game started last, in this process or another:
// a game's end removes its own record only, never a later game's.
TEST(GameProcessTest, AGamesEndLeavesALaterGamesRecord) {
    test::AppFixture f;
    Play play(f, "sleep_ms=-1\n");
    ASSERT_TRUE(read_running_game(f.data));
    ASSERT_TRUE(write_running_game(f.data, {"gamma", 4242, 7, now_ms()}));
    app::stop_running_game(f.state->game);
    EXPECT_EQ(play.stopped(), R"({"modeId":"alpha","state":"stopped","background":false})");
    const auto left = read_running_game(f.data);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->modeId, "gamma");
    EXPECT_EQ(left->pid, 4242u);
}

TEST(GameProcessTest, AKillNobodyAskedForIsACrash) {
    test::AppFixture f;
    Play play(f, "sleep_ms=-1\n");
    EXPECT_TRUE(test::eventually([&] { return console_feed(f.shell).lines.size() >= 1; }));
    ASSERT_GT(play.pid, 0u);
    ::kill(static_cast<pid_t>(play.pid), SIGKILL);
    EXPECT_EQ(play.stopped(), R"({"modeId":"alpha","state":"stopped","background":false,)"
                              R"("error":{"code":"game_crashed","message":"le jeu s'est fermé sans code de sortie"}})");
}

TEST(GameProcessTest, ReportsLongLinesInPiecesAndTrimsLineEnds) {
    // The reader alone, on a shell script standing in for the game.
    const std::string script =
        "printf 'a\\r\\n\\r\\n'; head -c 200000 /dev/zero | tr '\\0' x; printf '\\n'; "
        "printf 'token=%s\\n' \"$0\" >&2; printf 'no line end'";
    launch::LaunchCommand command{"/bin/sh", {"-c", script, std::string(kToken)}, "/", std::string(kToken)};
    Collected got;
    auto started = start_game(command, got.sink());
    ASSERT_TRUE(started) << started.error().message();
    started->game->open_gate();
    Runtime runtime;
    runtime.spawn(std::move(started->watcher), "watcher");
    ASSERT_EQ(got.exited.get_future().wait_for(30s), std::future_status::ready);

    auto out = got.lines(GameEvent::Kind::Stdout);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], "a");
    EXPECT_EQ(out[1], "");
    EXPECT_EQ(out[2], std::string(65536, 'x'));
    EXPECT_EQ(out[3], std::string(65536, 'x'));
    EXPECT_EQ(out[4], std::string(65536, 'x'));
    EXPECT_EQ(out[5], std::string(3392, 'x'));
    EXPECT_EQ(out[6], "no line end");
    EXPECT_EQ(got.lines(GameEvent::Kind::Stderr), std::vector<std::string>{"token=[hidden]"});
    std::lock_guard lock(got.mutex);
    EXPECT_EQ(got.events.back().kind, GameEvent::Kind::Exited);
    EXPECT_EQ(got.events.back().exit_code, 0);
}

// The token is blanked wherever the output is cut: a line longer than a
// piece with the token across a piece boundary, at every offset, and a line
// that is all token pieces.
TEST(GameProcessTest, TheAccessTokenIsBlankedAcrossPieceBoundaries) {
    const std::string token(kToken);
    struct Case {
        std::string name;
        std::size_t before;  // filler bytes before the token, on one line
    };
    std::vector<Case> cases{{"token ends the first piece", kMaxLineBytes - token.size()},
                            {"one byte over", kMaxLineBytes - token.size() + 1},
                            {"token halved", kMaxLineBytes - token.size() / 2},
                            {"one byte in", kMaxLineBytes - 1},
                            {"token starts the second piece", kMaxLineBytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The token reaches the shell as its first argument, the filler is made there.
        const std::string script = fmt::format(
            "head -c {} /dev/zero | tr '\\0' x; printf '%s' \"$0\"; head -c 70000 /dev/zero | tr '\\0' y; printf '\\n'",
            c.before);
        launch::LaunchCommand command{"/bin/sh", {"-c", script, token}, "/", token};
        Collected got;
        auto started = start_game(command, got.sink());
        ASSERT_TRUE(started) << started.error().message();
        started->game->open_gate();
        Runtime runtime;
        runtime.spawn(std::move(started->watcher), "watcher");
        ASSERT_EQ(got.exited.get_future().wait_for(30s), std::future_status::ready);

        auto pieces = got.lines(GameEvent::Kind::Stdout);
        std::string joined;
        for (const auto& p : pieces) {
            EXPECT_LE(p.size(), kMaxLineBytes);
            EXPECT_EQ(p.find(token.substr(0, 8)), std::string::npos) << "no part of the token is shown";
            EXPECT_EQ(p.find(token.substr(token.size() - 8)), std::string::npos) << "no part of the token is shown";
            joined += p;
        }
        EXPECT_EQ(joined, std::string(c.before, 'x') + "[hidden]" + std::string(70000, 'y'));
    }
}

// A console batch the shell cannot deliver is dropped with a warning saying
// how many lines were lost and why; the game's end is still announced.
TEST(GameProcessTest, UndeliverableConsoleLinesAreReported) {
    test::LogCapture log;
    test::AppFixture f;
    f.shell.fail_emit(std::string(app::events::GameLog::name), "the console is gone");
    Play play(f, "lines=3\n");
    EXPECT_EQ(play.stopped(), R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");

    constexpr std::string_view kPrefix = "corv_launcher_lib::logs: cannot deliver ";
    auto lost = [&] {
        std::size_t n = 0;
        for (const auto& text : log.warnings()) {
            if (!text.starts_with(kPrefix)) continue;
            EXPECT_TRUE(text.ends_with(" game log lines: the console is gone")) << text;
            n += std::stoul(text.substr(kPrefix.size()));
        }
        return n;
    };
    // The start line, the arguments and the three lines, each counted once lost.
    EXPECT_TRUE(test::eventually([&] { return lost() >= 1 + 3; }));
    EXPECT_EQ(log.of_target("corv_launcher_lib::logs").size(), log.matching(kPrefix).size()) << "warnings only";
    EXPECT_TRUE(console_feed(f.shell).lines.empty());
}

// A copy of a small program whose ELF interpreter (the program loader it
// names) is a path that does not exist: the kernel answers its start with
// ENOENT, as for a program that is gone.
fs::path without_its_loader(const fs::path& at) {
    std::string bytes = test::read_file("/bin/true");
    Elf64_Ehdr header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    bool patched = false;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr entry{};
        std::memcpy(&entry, bytes.data() + header.e_phoff + i * header.e_phentsize, sizeof entry);
        if (entry.p_type != PT_INTERP) continue;
        constexpr std::string_view kNowhere = "/nonexistent/ld.so";
        EXPECT_GT(entry.p_filesz, kNowhere.size());
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(entry.p_offset), entry.p_filesz, '\0');
        std::copy(kNowhere.begin(), kNowhere.end(), bytes.begin() + static_cast<std::ptrdiff_t>(entry.p_offset));
        patched = true;
    }
    EXPECT_TRUE(patched) << "/bin/true names no program loader";
    test::write_file(at, bytes);
    fs::permissions(at, fs::perms::owner_all);
    return at;
}

// A program that is gone was most likely taken by an antivirus: the error
// names it and sends the player to check the files; any other refusal is a
// launch error naming the program and the OS error, or, for a program still
// there whose interpreter is missing, saying so.
TEST(GameProcessTest, AProgramThatCannotStartNamesItAndWhyItDidNot) {
    test::TempDir dir;
    const auto not_executable = dir / "java";
    test::write_file(not_executable, "#!/bin/sh\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    const auto no_loader = without_its_loader(dir / "no-loader");
    const auto no_shell = dir / "no-shell";
    test::write_file(no_shell, "#!/nonexistent/sh\n");
    fs::permissions(no_shell, fs::perms::owner_all);
    const std::string no_interpreter = ": the program is there, but the interpreter it names is missing";
    struct Case {
        fs::path program;
        std::string code;
        std::string message;
    } cases[] = {
        {"/nonexistent/java/bin/java", "antivirus", "blocked by antivirus: /nonexistent/java/bin/java"},
        {not_executable, "launch",
         "launch error: cannot start " + not_executable.string() + ": Permission denied (os error 13)"},
        {no_loader, "launch", "launch error: cannot start " + no_loader.string() + no_interpreter},
        {no_shell, "launch", "launch error: cannot start " + no_shell.string() + no_interpreter},
    };
    for (const auto& c : cases) {
        launch::LaunchCommand command{c.program, {"-version"}, "/", std::string(kToken)};
        auto started = start_game(command, [](const GameEvent&) {});
        ASSERT_FALSE(started) << c.program;
        EXPECT_EQ(started.error().code(), c.code) << c.program;
        EXPECT_EQ(started.error().message(), c.message);
        if (c.code == "antivirus") {
            EXPECT_EQ(started.error().path(), c.program);
        }
    }
}

// The game gets its standard streams and, from a play, its mode's game lock
// as descriptor 3, its version's hold as descriptor 4 and the hold of its
// runtime build as descriptor 5, the same openings as the launcher's: once
// the launcher's copies are closed the game still holds them, until its end.
// Nothing else of the launcher reaches it.
TEST(GameProcessTest, TheGameGetsItsLocksAndNoOtherDescriptorOfTheLauncher) {
    // A descriptor the launcher opened without close-on-exec stays behind.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    test::TempDir dir;
    Runtime runtime;
    const fs::path game_lock = game_lock_path(dir.path(), "alpha");
    const fs::path version_lock = version_lock_path(dir.path(), "1.21.1");
    const fs::path runtime_folder = java_runtime_dir(dir.path(), "runtime");
    fs::create_directories(runtime_folder);
    test::write_file(runtime_folder / ".version", "17.0.1");
    // Whether a removal could hold the runtime's folder alone now.
    const auto runtime_held = [&] {
        UniqueFd fd(::open(runtime_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    };
    for (const bool with_locks : {false, true}) {
        SCOPED_TRACE(with_locks ? "with its locks" : "without a lock");
        std::optional<GameHold> hold;
        install::SharedVersionHold version;
        std::optional<java::GameBuildHold> build;
        if (with_locks) {
            auto on_build = java::hold_build_for_game(dir.path(), "runtime", runtime_folder);
            ASSERT_TRUE(on_build && *on_build);
            build = std::move(**on_build);
            auto held = runtime.block_on(hold_game_file(dir.path(), "alpha", std::make_shared<SupervisedGames>()));
            ASSERT_TRUE(held) << held.error().message();
            hold = std::move(*held);
            auto shared = install::try_hold_version(dir.path(), "1.21.1");
            ASSERT_TRUE(shared && *shared);
            version = std::move(**shared);
        }
        // Its descriptors and where the third and fourth lead, then it waits to be stopped.
        launch::LaunchCommand command{
            "/bin/sh",
            {"-c", "ls /proc/$$/fd; for fd in 3 4 5; do readlink /proc/$$/fd/$fd; done; echo listed; exec sleep 600"},
            "/",
            {}};
        Collected got;
        auto started = start_game(command, got.sink(), {},
                                  GameLocks{hold ? hold->game_lock() : -1, version ? version->fd() : -1,
                                            build ? build->fd() : -1});
        ASSERT_TRUE(started) << started.error().message();
        started->game->open_gate();
        runtime.spawn(std::move(started->watcher), "watcher");
        auto listed = [&] {
            auto lines = got.lines(GameEvent::Kind::Stdout);
            return !lines.empty() && lines.back() == "listed";
        };
        ASSERT_TRUE(test::eventually(listed));
        std::vector<std::string> expected{"0", "1", "2"};
        if (with_locks)
            expected.insert(expected.end(), {"3", "4", "5", game_lock.string(), version_lock.string(), runtime_folder.string()});
        expected.push_back("listed");
        EXPECT_EQ(got.lines(GameEvent::Kind::Stdout), expected);

        if (hold) hold->release();
        version.reset();
        build.reset();
        EXPECT_EQ(test::lock_held_elsewhere(game_lock), with_locks) << "held by the game alone";
        EXPECT_EQ(runtime_held(), with_locks) << "held by the game alone";
        EXPECT_FALSE(test::lock_held_elsewhere(watch_lock_path(dir.path(), "alpha"))) << "never the game's";
        // A switch of the version cannot hold it alone while the game runs.
        auto alone = runtime.block_on(install::hold_version_alone(dir.path(), "1.21.1", {}, CancellationToken{}));
        ASSERT_TRUE(alone);
        EXPECT_EQ(alone->has_value(), !with_locks);
        alone->reset();
        started->game->request_stop();
        ASSERT_EQ(got.exited.get_future().wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(test::lock_held_elsewhere(game_lock)) << "gone with the game";
        EXPECT_FALSE(runtime_held()) << "gone with the game";
        auto after = runtime.block_on(install::hold_version_alone(dir.path(), "1.21.1", {}, CancellationToken{}));
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->has_value()) << "gone with the game";
    }
    ::close(leaky);
}

TEST(GameProcessTest, TheCrashTextNamesTheCause) {
    const std::string long_message(400, 'e');
    struct Case {
        const char* what;
        std::vector<std::string> tail;
        std::optional<std::int32_t> code;
        std::string expected;
    } cases[] = {
        {"a cause", {"Exception in thread \"main\" java.lang.RuntimeException: wrapped",
                     "Caused by: java.lang.IllegalStateException: Renderer failed"}, 1,
         "IllegalStateException: Renderer failed"},
        {"the newer of two causes", {"Caused by: a.B: first", "\tat x", "Caused by: c.D: second"}, 1, "D: second"},
        {"an error line without colon", {"Exception in thread \"Render thread\" java.lang.OutOfMemoryError"},
         std::nullopt, "OutOfMemoryError"},
        {"the oldest error line", {"  ", "x Error: first one", "y Exception: second"}, 1, "x Error: first one"},
        {"nothing notable", {"[Render thread/ERROR]: Missing texture"}, 1, "le jeu s'est fermé avec le code 1"},
        {"nothing at all", {}, std::nullopt, "le jeu s'est fermé sans code de sortie"},
        {"cut at 300 characters", {"Caused by: x.Y: " + long_message}, 1, "Y: " + long_message.substr(0, 297)},
        {"never inside a character", {"Caused by: x.Y: " + std::string(296, 'a') + "ééé"}, 1,
         "Y: " + std::string(296, 'a') + "é"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::exit_report(c.tail, c.code), c.expected) << c.what;
}

TEST(GameProcessTest, BatchesTheConsoleFeed) {
    test::AppFixture f;
    auto handler = app::new_game_log_forwarder(f.app, "alpha", nullptr, false);
    for (int i = 1; i <= 1200; ++i) handler(GameEvent{GameEvent::Kind::Stdout, "line " + std::to_string(i), {}});
    EXPECT_TRUE(test::eventually([&] { return console_feed(f.shell).lines.size() == 1200; }));
    EXPECT_EQ(console_feed(f.shell).batches, (std::vector<std::size_t>{500, 500, 200}));

    // A lone line leaves alone, after the batch window.
    const auto printed = std::chrono::steady_clock::now();
    handler(GameEvent{GameEvent::Kind::Stderr, "alone", {}});
    EXPECT_TRUE(test::eventually([&] { return console_feed(f.shell).lines.size() == 1201; }));
    EXPECT_GE(std::chrono::steady_clock::now() - printed, app::kConsoleBatchWindow);
    auto feed = console_feed(f.shell);
    EXPECT_EQ(feed.batches.back(), 1u);
    EXPECT_EQ(feed.lines.back().stream, "stderr");
}

// A game left running by an earlier launcher process: started here without
// any supervision, recorded, and found by a fresh start.
struct LeftGame {
    GameChild child;
    std::uint64_t start = 0;

    LeftGame(const fs::path& data, const fs::path& java, GameLocks locks = {}) {
        const fs::path instance = instance_dir(data, "alpha");
        fs::create_directories(instance);
        test::set_fake_game(instance, "sleep_ms=-1\n");
        auto profile = test::fake_game_profile(java);
        accounts::Account account{AccountKind::Offline, "Alex", *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")};
        auto auth = launch::offline_auth(account);
        HostPlatform platform;
        auto command = launch::build_launch_command(
            {instance, std::nullopt, profile, data, auth, platform, "CorvLauncher", "0.1.16", 256});
        EXPECT_TRUE(command);
        auto spawned = spawn_game(*command, locks);
        EXPECT_TRUE(spawned);
        child = std::move(*spawned);
        // The exec must have happened, so the start time is the JVM's own.
        EXPECT_TRUE(test::eventually([&] {
            std::error_code ec;
            auto exe = fs::read_symlink("/proc/" + std::to_string(child.pid) + "/exe", ec);
            return !ec && exe.filename() == "java";
        }));
        start = process_start_time(static_cast<std::uint32_t>(child.pid)).value_or(0);
    }
    ~LeftGame() {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
    }
    bool alive() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
};

TEST(GameProcessTest, TakesOverTheGameLeftRunningAndStopsIt) {
    test::AppFixture f;
    LeftGame left(f.data, test::link_fake_java(f.data));
    ASSERT_TRUE(write_running_game(f.data, {"alpha", static_cast<std::uint32_t>(left.child.pid), left.start, now_ms()}));

    test::LogCapture log;
    app::take_over_running_game(f.app);
    EXPECT_EQ(log.matching("taking over the game of alpha (pid " + std::to_string(left.child.pid) + ")").size(), 1u);
    EXPECT_EQ(app::slot_state(f.state->game), (app::SlotState{app::SlotState::Kind::Running, "alpha"}));
    EXPECT_EQ(state_events(f.shell),
              std::vector<std::string>{R"({"modeId":"alpha","state":"running","background":false})"});

    app::stop_running_game(f.state->game);
    std::string stopped;
    EXPECT_TRUE(test::eventually([&] {
        auto events = state_events(f.shell);
        if (events.size() == 2) stopped = events[1];
        return !stopped.empty();
    }));
    // A taken-over game never has an exit code, and a stop is no crash.
    EXPECT_EQ(stopped, R"({"modeId":"alpha","state":"stopped","background":false})");
    EXPECT_FALSE(left.alive());
    EXPECT_FALSE(fs::exists(running_game_path(f.data)));
    EXPECT_EQ(app::slot_state(f.state->game), app::SlotState{});
}

// A whole build of the runtime "runtime" at `folder` that runs the fake
// game: its Java program copied in (its libraries and settings linked to the
// fake runtime), so that the running game's program lies in the build.
void make_fake_build(const fs::path& folder) {
    const fs::path image = test::fake_game().java_root / "runtime";
    fs::create_directories(folder / "bin");
    fs::copy_file(image / "bin" / "java", folder / "bin" / "java");
    fs::permissions(folder / "bin" / "java", fs::perms::owner_all);
    for (const char* part : {"lib", "conf", "legal", "release"})
        if (fs::exists(image / part)) fs::create_symlink(image / part, folder / part);
    test::write_file(folder / std::string(java::kVersionMarker), "17.0.1");
}

// A game whose runtime build lies outside the data folder's own
// "shared/java": its builds folder is a link to another disk, or into
// another data folder, whose whole build an offline play stood in with. The
// play hands the game the hold of its build; a fresh start judges the game
// by that build, wherever it lies, and takes it over.
TEST(GameProcessTest, TakesOverAGameWhoseBuildLiesBeyondALinkedBuildsFolder) {
    enum class Build { OwnThroughLinkedFolder, AnotherDataFolders };
    const struct {
        const char* what;
        Build build;
    } cases[] = {
        {"its own build, through a builds folder linked elsewhere", Build::OwnThroughLinkedFolder},
        {"another data folder's whole build, standing in offline", Build::AnotherDataFolders},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::AppFixture f;
        test::TempDir elsewhere;
        fs::path real_builds = elsewhere / "builds";
        if (c.build == Build::AnotherDataFolders) {
            test::make_data_folder(elsewhere / "other");
            real_builds = java_builds_dir(elsewhere / "other");
        }
        fs::create_directories(real_builds);
        fs::create_directories(shared_java_dir(f.data));
        fs::create_directory_symlink(real_builds, java_builds_dir(f.data));
        const std::string name = fmt::format("runtime.{}", name_id_in(real_builds));
        make_fake_build(real_builds / name);

        // The executable a play starts, as the runtime install gives it.
        fs::path exe;
        const fs::path link = java_runtime_dir(f.data, "runtime");
        if (c.build == Build::OwnThroughLinkedFolder) {
            fs::create_directory_symlink(fs::path("builds") / name, link);
            auto installed = java::installed_java(f.data, OsKind::Linux, "runtime");
            ASSERT_TRUE(installed);
            exe = *installed;
        } else {
            fs::create_directory_symlink(fs::path("builds") / fmt::format("runtime.{}", std::string(32, 'e')), link);
            auto standing_in = java::whole_build_beside_link(f.data, "runtime", OsKind::Linux,
                                                             CoreError::unreachable("the runtime index"));
            ASSERT_TRUE(standing_in && *standing_in) << (standing_in ? "none" : standing_in.error().message());
            exe = **standing_in;
        }
        auto runtime = java::hold_game_runtime(f.data, "runtime", exe, OsKind::Linux);
        ASSERT_TRUE(runtime && *runtime) << (runtime ? "no build held" : runtime.error().message());
        std::optional<LeftGame> left;
        left.emplace(f.data, (*runtime)->executable, GameLocks{.runtime = (*runtime)->hold.fd()});
        runtime->reset();
        ASSERT_TRUE(write_running_game(
            f.data, {"alpha", static_cast<std::uint32_t>(left->child.pid), left->start, now_ms()}));

        test::LogCapture log;
        app::take_over_running_game(f.app);
        EXPECT_EQ(log.matching("taking over the game of alpha (pid " + std::to_string(left->child.pid) + ")").size(), 1u);
        EXPECT_EQ(app::slot_state(f.state->game), (app::SlotState{app::SlotState::Kind::Running, "alpha"}));

        app::stop_running_game(f.state->game);
        EXPECT_TRUE(test::eventually([&] { return state_events(f.shell).size() == 2; }));
        EXPECT_FALSE(left->alive());
        EXPECT_EQ(app::slot_state(f.state->game), app::SlotState{});
    }
}

TEST(GameProcessTest, NeitherAdoptsNorKillsAProcessThatIsNotTheGame) {
    struct Case {
        const char* what;
        bool under_java;
        std::uint64_t start_shift;
        bool holds_a_build = false;
    } cases[] = {
        {"another start time", true, 1},
        {"a program outside the launcher's Java runtimes", false, 0},
        {"a program outside the runtime build it holds", false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::AppFixture f;
        const fs::path java = c.under_java ? test::link_fake_java(f.data) : fs::path("/usr/bin/java");
        std::optional<java::GameBuildHold> build;
        if (c.holds_a_build) {
            const fs::path folder = java_builds_dir(f.data) / fmt::format("runtime.{}", name_id_in(java_builds_dir(f.data)));
            make_fake_build(folder);
            auto held = java::hold_build_for_game(f.data, "runtime", folder);
            ASSERT_TRUE(held && *held);
            build = std::move(**held);
        }
        LeftGame left(f.data, java, GameLocks{.runtime = build ? build->fd() : -1});
        build.reset();
        ASSERT_TRUE(write_running_game(
            f.data, {"alpha", static_cast<std::uint32_t>(left.child.pid), left.start + c.start_shift, now_ms()}));

        test::LogCapture log;
        app::take_over_running_game(f.app);
        EXPECT_EQ(log.matching("the game of alpha (pid " + std::to_string(left.child.pid) + ") is gone").size(), 1u);
        EXPECT_EQ(app::slot_state(f.state->game), app::SlotState{});
        EXPECT_TRUE(state_events(f.shell).empty());
        EXPECT_FALSE(fs::exists(running_game_path(f.data)));
        // Only a taken-over game gets a watcher, the one thing that could stop it later.
        EXPECT_TRUE(log.matching("taking over the game").empty());
        EXPECT_TRUE(left.alive());
    }
}

}  // namespace
}  // namespace corv
