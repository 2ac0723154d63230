#include "core/launch/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/fs/fd_io.hpp"
#include "core/instance/record.hpp"
#include "core/java/builds.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/timer.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace corv {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// How often a started game is checked for its end; a stop does not wait for it.
constexpr auto kChildPoll = 100ms;
// The same for a taken-over game, and how long one may survive its kill.
constexpr auto kAdoptedPoll = 500ms;
constexpr auto kAdoptedKillLimit = 10s;
constexpr auto kAdoptedKillPoll = 50ms;

constexpr std::size_t kReadBuffer = 8192;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void pidfd_kill(int pidfd) {
    // A failed signal is no failure: the process may just have ended.
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

// A pidfd turns readable once its process has ended.
bool pidfd_ended(int pidfd, int timeout_ms = 0) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, timeout_ms);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// A Java program that is not there was installed and checked before the
// start: what takes it away in between is most often an antivirus, and the
// player's way out is to check the files again. A program still there that
// the kernel cannot find (ENOENT) lacks the interpreter it names (the ELF
// program loader, or a script's): checking the files cannot bring that back.
// A program refused (EACCES) on a file system mounted noexec, as a data
// folder on such a disk is, can run nowhere there: the player moves the
// data folder or mounts the disk otherwise.
CoreError spawn_error(const std::filesystem::path& program, int err) {
    if (err == ENOENT) {
        struct stat st{};
        if (::stat(program.c_str(), &st) != 0) return CoreError::antivirus(program);
        return CoreError::launch(
            fmt::format("cannot start {}: the program is there, but the interpreter it names is missing", path_text(program)));
    }
    struct statvfs mount {};
    if (err == EACCES && ::statvfs(program.c_str(), &mount) == 0 && (mount.f_flag & ST_NOEXEC) != 0)
        return CoreError::launch(fmt::format(
            "cannot start {}: its file system is mounted noexec, where no program may run", path_text(program)));
    return CoreError::launch(fmt::format("cannot start {}: {}", path_text(program), IoError::from_errno(err).message()));
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// The reported form of one piece of output: valid UTF-8, no line end, no secret.
std::string line_text(std::string_view bytes, const std::string& secret) {
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
    return launch::redact_secret(utf8_scrub(bytes), secret);
}

// Where the piece at the front of `line` ends: at `kMaxLineBytes`, or
// earlier when the secret begins before that and runs past it, so that it
// lies whole in the next piece and is blanked there.
std::size_t piece_end(std::string_view line, std::string_view secret) {
    std::size_t end = std::min(line.size(), kMaxLineBytes);
    if (secret.empty() || end < secret.size()) return end;
    // The first one that starts before `end` and runs past it; it cannot
    // start at 0.
    const std::size_t at = line.find(secret, end - secret.size() + 1);
    return at < end ? at : end;
}

// Lines are cut into pieces of at most `kMaxLineBytes`. A piece is cut only
// once the bytes after it are in hand up to the secret's length less one:
// the secret is then always seen whole, however the output is split.
Task<void> read_output_lines(asio::posix::stream_descriptor& pipe, GameEvent::Kind kind, const GameEventSink& sink,
                             const std::string& secret) {
    std::array<char, kReadBuffer> buffer;
    std::string line;
    line.reserve(1024);
    const std::size_t lookahead = secret.empty() ? 0 : secret.size() - 1;
    auto report = [&](std::size_t end) {
        sink(GameEvent{kind, line_text(std::string_view(line).substr(0, end), secret), std::nullopt});
        line.erase(0, end);
    };
    // Reports the pieces of `line` that can be cut; with `whole`, all of it.
    auto report_pieces = [&](bool whole) {
        while (line.size() >= kMaxLineBytes + lookahead || (whole && !line.empty())) {
            if (whole && line.size() <= kMaxLineBytes) {
                report(line.size());
                break;
            }
            report(piece_end(line, secret));
        }
    };
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kNoThrow);
        if (ec || n == 0) break;  // end of stream, an error, or the grace ran out
        std::string_view chunk(buffer.data(), n);
        while (!chunk.empty()) {
            std::size_t feed = chunk.find('\n');
            std::size_t take = std::min(feed == std::string_view::npos ? chunk.size() : feed + 1,
                                        kMaxLineBytes + lookahead - line.size());
            line.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            report_pieces(line.back() == '\n');
        }
    }
    report_pieces(true);
}

// Until the child ends; a stop request kills it first. Reaps it and gives
// its exit code after a normal exit.
Task<std::optional<std::int32_t>> wait_child(pid_t pid, int pidfd, CancellationToken stop) {
    bool killed = false;
    while (!pidfd_ended(pidfd)) {
        if (killed) {
            co_await sleep_for(kChildPoll);
            continue;
        }
        auto woke = co_await (sleep_for(kChildPoll) || stop.cancelled());
        if (woke.index() == 1) {
            pidfd_kill(pidfd);
            killed = true;
        }
    }
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    while (rc < 0 && errno == EINTR);
    if (rc != 0 || info.si_code != CLD_EXITED) co_return std::nullopt;
    co_return static_cast<std::int32_t>(info.si_status);
}

Task<void> finish_game(const TrackedGameWatch& watch, std::optional<std::int32_t> exit_code) {
    co_await watch.gate.cancelled();
    if (watch.closing) {
        auto closing = [&watch] {
            watch.closing();
            return true;
        };
        auto failed = [](std::string text) {
            log::warn("corv_core::launcher", "the end of the game was not recorded", {{"error", text}});
            return false;
        };
        co_await run_blocking(std::move(closing), std::move(failed));
    }
    watch.sink(GameEvent{GameEvent::Kind::Exited, {}, exit_code});
}

}  // namespace

Result<GameChild> spawn_game(const launch::LaunchCommand& command, GameLocks locks) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return spawn_error(command.program, errno);
    UniqueFd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return spawn_error(command.program, errno);
    UniqueFd err_read(err[0]), err_write(err[1]);

    SpawnSetup setup;
    // The child sees /dev/null, the two pipes, its locks and nothing else of
    // the launcher. The locks' copies are made after the pipes' (which may
    // have stood at 3 to 5), each from a descriptor above all their places,
    // so that no copy lands on another's source; they are the same openings
    // as the launcher's, so the game holds the locks until its end.
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
    int kept = 3;
    std::vector<UniqueFd> sources;
    for (const auto& [fd, at] : {std::pair{locks.game, kGameLockDescriptor}, std::pair{locks.version, kVersionHoldDescriptor},
                                 std::pair{locks.runtime, kRuntimeHoldDescriptor}}) {
        if (fd < 0) continue;
        UniqueFd above(::fcntl(fd, F_DUPFD_CLOEXEC, kRuntimeHoldDescriptor + 1));
        if (above.get() < 0) return spawn_error(command.program, errno);
        ::posix_spawn_file_actions_adddup2(&setup.actions, above.get(), at);
        kept = std::max(kept, at + 1);
        sources.push_back(std::move(above));
    }
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir.c_str());
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, kept);
    // A session of its own: closing the launcher's terminal or killing its
    // process group leaves the game running. Signals start out as a fresh
    // program expects them.
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setsigmask(&setup.attr, &none);
    ::posix_spawnattr_setsigdefault(&setup.attr, &all);

    std::vector<std::string> words;
    words.reserve(command.arguments.size() + 1);
    words.push_back(command.program.string());
    words.insert(words.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return spawn_error(command.program, rc);

    UniqueFd pidfd(pidfd_open(pid));
    if (pidfd.get() < 0) {
        // Without a pidfd the game could not be watched safely; the launcher
        // needs a kernel that has them (Linux 5.3).
        const int why = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return spawn_error(command.program, why);
    }
    return GameChild{pid, std::move(pidfd), std::move(out_read), std::move(err_read), command.secret};
}

std::pair<std::shared_ptr<TrackedGame>, TrackedGameWatch> new_tracked_game(std::uint32_t pid, GameEventSink sink,
                                                                           GameClosing closing) {
    CancellationToken stop, gate;
    return {std::make_shared<TrackedGame>(pid, stop, gate),
            TrackedGameWatch{stop, gate, std::move(sink), std::move(closing)}};
}

Task<void> watch_child_process(GameChild child, TrackedGameWatch watch) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, child.out.release());
    asio::posix::stream_descriptor err(ex, child.err.release());
    // Fires (is cancelled) once the game has ended.
    asio::steady_timer ended(ex, asio::steady_timer::time_point::max());
    std::optional<std::int32_t> exit_code;

    auto readers = [&]() -> Task<void> {
        co_await (read_output_lines(out, GameEvent::Kind::Stdout, watch.sink, child.secret) &&
                  read_output_lines(err, GameEvent::Kind::Stderr, watch.sink, child.secret));
    };
    auto grace = [&]() -> Task<void> {
        co_await ended.async_wait(kNoThrow);
        co_await sleep_for(kOutputGrace);
    };
    auto waiter = [&]() -> Task<void> {
        exit_code = co_await wait_child(child.pid, child.pidfd.get(), watch.stop);
        ended.cancel();
    };
    // Every line the game printed is reported before its end, unless
    // something else holds the pipes: then the readers stop after the grace.
    co_await ((readers() || grace()) && waiter());
    co_await finish_game(watch, exit_code);
}

Result<StartedGame> start_game(const launch::LaunchCommand& command, GameEventSink sink, GameClosing closing,
                               GameLocks locks) {
    auto child = spawn_game(command, locks);
    if (!child) return std::move(child).error();
    const auto pid = static_cast<std::uint32_t>(child->pid);
    auto [game, watch] = new_tracked_game(pid, std::move(sink), std::move(closing));
    return StartedGame{std::move(game), pid, watch_child_process(std::move(*child), std::move(watch))};
}

void RecordedGame::kill() const { pidfd_kill(pidfd.get()); }

bool RecordedGame::wait_exit(std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (pidfd_ended(pidfd.get(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)))) return true;
        if (left.count() <= 0) return false;
    }
}

namespace {

// The folder of the runtime build a process holds as a game does
// (`kRuntimeHoldDescriptor`), as the kernel names it: the build's real
// folder, however the data folder reaches it (a builds folder linked
// elsewhere, another data folder's build). None when the process holds no
// build there: a game started by a release before games held their build.
std::optional<std::filesystem::path> held_build(std::uint32_t pid) {
    std::error_code ec;
    auto folder = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", pid, kRuntimeHoldDescriptor), ec);
    if (ec || !folder.is_absolute() || !is_folder_here(folder) ||
        !is_regular_file_here(folder / java::kVersionMarker))
        return std::nullopt;
    return folder;
}

// Whether `exe`, the program the process `pid` runs as the kernel names it,
// is a Java runtime of the launcher's: it lies in the build the process
// holds, wherever that lies; a process that holds none is judged by where
// it lies, under the data folder's Java runtimes.
bool runs_a_runtime_of_ours(std::uint32_t pid, const std::filesystem::path& data_root,
                            const std::filesystem::path& exe) {
    if (auto build = held_build(pid)) return lies_within(*build, exe);
    std::error_code ec;
    auto java = std::filesystem::weakly_canonical(shared_java_dir(data_root), ec);
    return !ec && lies_within(java, exe);
}

}  // namespace

std::optional<RecordedGame> open_recorded_game(const std::filesystem::path& data_root, const RecordedProcess& recorded) {
    if (recorded.pid == 0 || recorded.pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    // Held first: every check below then speaks of the process it holds.
    UniqueFd pidfd(pidfd_open(static_cast<pid_t>(recorded.pid)));
    if (pidfd.get() < 0) return std::nullopt;
    if (process_start_time(recorded.pid) != recorded.start_time) return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", recorded.pid), ec);
    if (ec || !runs_a_runtime_of_ours(recorded.pid, data_root, exe)) return std::nullopt;
    if (pidfd_ended(pidfd.get())) return std::nullopt;
    return RecordedGame{recorded.pid, recorded.start_time, std::move(pidfd)};
}

Task<void> watch_adopted_process(RecordedGame game, TrackedGameWatch watch) {
    for (;;) {
        auto woke = co_await (sleep_for(kAdoptedPoll) || watch.stop.cancelled());
        if (woke.index() == 1) {
            game.kill();
            auto deadline = std::chrono::steady_clock::now() + kAdoptedKillLimit;
            while (!pidfd_ended(game.pidfd.get()) && std::chrono::steady_clock::now() < deadline)
                co_await sleep_for(kAdoptedKillPoll);
            break;
        }
        if (pidfd_ended(game.pidfd.get())) break;
    }
    co_await finish_game(watch, std::nullopt);
}

void record_game_end(const std::filesystem::path& data_root, const std::string& mode_id, std::uint64_t started_ms) {
    remove_running_game(data_root, mode_id, started_ms);
    const std::uint64_t now = now_ms();
    const std::uint64_t elapsed = now > started_ms ? now - started_ms : 0;
    if (auto added = add_playtime(data_root, mode_id, elapsed); !added)
        log::warn("corv_core::launcher", "could not record playtime", {{"error", added.error().message()}});
}

std::optional<ReattachedGame> reattach_game(const RunningGame& record, const std::filesystem::path& data_root,
                                            GameEventSink handler, GameClosing closing) {
    auto game = open_recorded_game(data_root, RecordedProcess{record.pid, record.processStart});
    if (!game) {
        remove_running_game(data_root, record.modeId, record.startedMs);
        return std::nullopt;
    }
    auto [tracked, watch] = new_tracked_game(record.pid, std::move(handler), std::move(closing));
    return ReattachedGame{std::move(tracked), watch_adopted_process(std::move(*game), std::move(watch))};
}

}  // namespace corv
