/*
 * Replaces an executable on disk with one unpacked from a gzip file, and runs a program with
 * --version to learn what it reports. install_program drives the rest: it checks the folder,
 * inflates into a temporary beside the program, syncs and starts the result, keeps the current
 * program under its .previous name, and renames the temporary over the path. The order matters:
 * the unpacking and version checks come before the first rename. Permission errors from creating,
 * linking or renaming entries in the folder are turned into one message about the package manager.
 */
#include "core/update/install.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "core/error.hpp"
#include "core/fs/fd_io.hpp"
#include "core/fs/temp_entry.hpp"

extern char** environ;

namespace corv::update {

namespace fs = std::filesystem;

namespace {

// EROFS belongs here because a read-only mount means the same to the user as missing rights: the
// folder cannot be changed from this account.
bool permission_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

CoreError not_writable(const fs::path& folder) {
    return CoreError::io(folder, IoError::other("the launcher's folder is not writable by this user: this "
                                                "installation must be updated with the system's package manager"));
}

// gzip from `package` into the open file `out`, at most `max_bytes`.
Status gunzip(const fs::path& package, const TempEntry& out, std::uint64_t max_bytes) {
    UniqueFd input(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    const int in = input.get();
    if (in < 0) return io_error_at_errno(package, errno);

    // Zeroed allocator fields make zlib use its default allocator, and a zero avail_in makes the
    // first pass of the loop read from the file.
    z_stream zs{};
    // 16 + MAX_WBITS is 16 + 15 = 31, which tells zlib to accept only a gzip header and trailer,
    // with the largest window.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return CoreError::invalid_data("the update package cannot be unpacked");
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    std::vector<unsigned char> inbuf(64 * 1024), outbuf(256 * 1024);
    std::uint64_t total = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // Read only once the input is used up: inflate also stops when outbuf is full, and a read
        // then would overwrite bytes it has not consumed.
        if (zs.avail_in == 0) {
            ssize_t n = ::read(in, inbuf.data(), inbuf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return io_error_at_errno(package, errno);
            }
            // The file ended before the gzip stream did. A package file of zero bytes ends here
            // too.
            if (n == 0) return CoreError::invalid_data("the update package is truncated");
            zs.next_in = inbuf.data();
            zs.avail_in = static_cast<uInt>(n);
        }
        zs.next_out = outbuf.data();
        zs.avail_out = static_cast<uInt>(outbuf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            return CoreError::invalid_data(fmt::format("the update package is not gzip data ({})",
                                                       zs.msg != nullptr ? zs.msg : "inflate failed"));
        std::size_t produced = outbuf.size() - zs.avail_out;
        total += produced;
        // Tested before the write, so the file on disk stays within the limit. With 256 MiB, 1024
        // full buffers of 256 KiB reach it exactly and pass; one more byte fails.
        if (total > max_bytes)
            return CoreError::invalid_data(fmt::format("the update package unpacks to more than {} bytes", max_bytes));
        CORV_TRY(write_all(out.fd(), std::string_view(reinterpret_cast<const char*>(outbuf.data()), produced), out.path()));
    }
    // A well-formed gzip stream of nothing gets this far without an error.
    if (total == 0) return CoreError::invalid_data("the update package is empty");
    return {};
}

// Syncing a file does not cover its directory entry; syncing the folder is what makes renames in
// it last through a power loss.
Status sync_folder(const fs::path& folder) {
    UniqueFd fd = open_folder(folder);
    if (fd.get() < 0) return io_error_at_errno(folder, errno);
    if (::fsync(fd.get()) != 0) return io_error_at_errno(folder, errno);
    return {};
}

// The kind is tested first because only an I/O error has an OS error number to look at. Other
// errors pass through unchanged.
CoreError file_error(const CoreError& error) {
    const bool refused = error.is(CoreError::Kind::Io) && permission_refused(error.io_source().os_errno);
    return refused ? not_writable(error.path().parent_path()) : error;
}

// The running program under its ".previous" name, linked when the file
// system allows it, copied otherwise; replaced in one rename.
Status keep_previous(const fs::path& program, const NamesFor& names) {
    const fs::path previous = previous_path(program);
    // A hard link cannot be made over an existing name, and an earlier update may have left a
    // .previous, so the link starts under a temporary name and commit renames it into place.
    auto temp = TempEntry::link(program, previous, names);
    if (!temp && link_refused(temp.error().io_source().os_errno)) temp = TempEntry::copy(program, previous, 0755, names);
    if (!temp) return file_error(temp.error());
    if (auto renamed = temp->commit(); !renamed) return file_error(renamed.error());
    return {};
}

// Whether the child `pid` has ended by `deadline` (it is not reaped).
bool exits_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    // A pidfd becomes readable when the process ends, so poll can wait for that with a time limit,
    // which waitpid does not offer.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means the process is already gone. Any other failure counts as not ended, and
    // program_version then kills the child.
    if (pidfd < 0) return errno == ESRCH;
    bool ended = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{pidfd, POLLIN, 0};
        // Clamped because a negative timeout makes poll wait without end. A deadline missed by 3
        // ms gives -3, passed as 0: one look without waiting.
        int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        ended = ready > 0;
        break;
    }
    ::close(pidfd);
    return ended;
}

// "0.2.0 \r\n" gives "0.2.0". Text without a line end is taken whole, and leading blanks stay.
std::string first_line(std::string_view text) {
    auto end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

fs::path previous_path(const fs::path& program) {
    fs::path p = program;
    // Appends to the name itself, where /= would add a path component: "/opt/app" becomes
    // "/opt/app.previous".
    p += ".previous";
    return p;
}

Status check_writable(const fs::path& program) {
    fs::path folder = program.parent_path();
    // The folder is tested, not the program, since renaming over a file needs write permission on
    // its directory.
    if (::access(folder.c_str(), W_OK) == 0) return {};
    int err = errno;
    return permission_refused(err) ? not_writable(folder) : io_error_at_errno(folder, err);
}

Result<std::string> program_version(const fs::path& program, std::chrono::milliseconds limit) {
    std::array<int, 2> pipe_fds{};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return io_error_at_errno(program, errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 does not carry O_CLOEXEC, so the child keeps its standard output while
    // both original pipe ends close when it starts.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string path = program.string();
    std::array<char*, 3> argv{path.data(), const_cast<char*>("--version"), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return CoreError::launch(fmt::format("the new program does not start: {}", std::strerror(rc)));
    }

    // One deadline for the whole output; the program's own output is small.
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    std::array<char, 4096> buf{};
    // Bounds the memory a talkative program can take. Reaching the bound is no failure in itself;
    // the exit check below still decides.
    while (output.size() < 64 * 1024) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Zero is the timeout. A negative value is a failed poll, which ends the reading and
        // leaves the verdict to the exit check.
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // End of output can show up here only because the parent closed its own write end right
        // after the spawn.
        if (n <= 0) break;
        output.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // Its output may end long before it does (it closed its standard output
    // and went on): the exit falls under the same deadline.
    if (!timed_out && !exits_by(pid, deadline)) timed_out = true;
    // The child has not been reaped yet, so its pid cannot have passed to another process.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    // Runs after a kill as well, so that no zombie is left behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out)
        return CoreError::launch(fmt::format("the new program did not print its version and exit within {} s",
                                             std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return CoreError::launch("the new program failed when asked for its version");
    return first_line(output);
}

Status install_program(const fs::path& package, const fs::path& program, std::string_view version,
                       const InstallLimits& limits, const NamesFor& names) {
    if (auto writable = check_writable(program); !writable) return writable;

    // Created for the program's own path, hence renamed over it later by commit. It stays private
    // to the user at 0700 until it is completely unpacked.
    auto fresh = TempEntry::create(program, 0700, names);
    if (!fresh) return file_error(fresh.error());
    if (auto unpacked = gunzip(package, *fresh, limits.max_program_bytes); !unpacked) return unpacked;
    // Synced before it is started or renamed: the rename must never put a
    // program in place whose bytes are not yet on disk.
    if (::fchmod(fresh->fd(), 0755) != 0 || ::fsync(fresh->fd()) != 0) return io_error_at_errno(fresh->path(), errno);
    // Still locked, so that no sweep takes it, but no longer open for
    // writing, which would keep it from being started.
    fresh->close_writer();

    // Starting it here finds a program that cannot run on this system, for instance for want of a
    // library, while the old one is still in place.
    auto started = program_version(fresh->path(), limits.version_check);
    if (!started) return std::move(started).error();
    // The texts must be equal, not just the same in precedence: "v0.2.0" does not match "0.2.0".
    if (*started != version)
        return CoreError::launch(
            fmt::format("the new program reports version \"{}\" instead of {}", *started, version));

    // Must come before the commit below, after which `program` names the new file and the old one
    // could no longer be linked from there.
    if (auto kept = keep_previous(program, names); !kept) return kept;
    if (auto renamed = fresh->commit(); !renamed) return file_error(renamed.error());
    // One sync covers both renames, since .previous and the program share the folder.
    return sync_folder(program.parent_path());
}

}  // namespace corv::update
