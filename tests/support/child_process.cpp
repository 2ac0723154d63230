/*
 * Runs a program or a function in a forked child and collects its output, exit code or signal, and
 * peak memory. launch does the wiring and the fork; start and fork only supply what the child
 * executes. The caller may then exchange text through read_line and write_input, and finishes with
 * wait. Exit statuses are collected in reap alone, whose reaped_ flag stops later signals to a pid
 * the kernel may have given to another process. A Child that is destroyed or assigned over kills
 * and reaps a process it still has.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace corv::test {

namespace {

// The null-terminated array exec takes: `first` (the program) if given, then `rest`.
std::vector<char*> exec_strings(const std::string* first, const std::vector<std::string>& rest) {
    // The pointers borrow from the strings passed in, which must outlive the exec call.
    std::vector<char*> out;
    if (first) out.push_back(const_cast<char*>(first->c_str()));
    for (const auto& s : rest) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// A name without a slash, looked up in the test's PATH; the name itself when
// not found (exec then fails and the child exits 127).
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound is inclusive so that an empty last entry counts: for "/bin:" the second round
    // starts at 5, the size, and yields an empty name, which stands for the current folder.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

// Resetting the variable to -1 makes a second close harmless.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Owns both ends, so an early return from launch leaks nothing. Close-on-exec keeps a started
// program from holding the write end of its own input, which would hide the end of that input from
// it.
struct Pipe {
    int read = -1, write = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

// Never negative, since poll would take that as no limit. Less than a millisecond left rounds to
// 0, which callers treat as expired.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

}  // namespace

Child Child::launch(const std::function<void()>& in_child, const ChildOptions& options) {
    // Everything the child needs is made before the fork: the test has threads,
    // and the child may only call what is safe after a fork.
    Pipe in, out, err;
    int null_fd = -1, log_fd = -1;
    const ChildOutput errors = options.errors.value_or(options.output);
    // Tests the option itself, not the resolved value: errors left unset with piped output share
    // the output's pipe, and only an explicit pipe gets its own.
    const bool own_err_pipe = options.errors == ChildOutput::pipe;
    auto is_file = [](ChildOutput o) { return o == ChildOutput::file || o == ChildOutput::append; };
    if (options.input == ChildInput::pipe && !in.open()) return {};
    if (options.output == ChildOutput::pipe && !out.open()) return {};
    if (own_err_pipe && !err.open()) return {};
    if (options.input == ChildInput::null || options.output == ChildOutput::null || errors == ChildOutput::null) {
        null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) return {};
    }
    if (is_file(options.output) || is_file(errors)) {
        // One descriptor serves both streams, so they share a file position and do not overwrite
        // each other. If both go to the file, the output's mode decides whether it is emptied.
        const ChildOutput mode = is_file(options.output) ? options.output : errors;
        log_fd = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (mode == ChildOutput::file ? O_TRUNC : O_APPEND),
                        0600);
        if (log_fd < 0) return {};
    }
    // Gives the descriptor to put in place of a standard stream; -1 leaves the inherited one.
    auto target = [&](ChildOutput o, int pipe_fd) {
        switch (o) {
            case ChildOutput::pipe: return pipe_fd;
            case ChildOutput::null: return null_fd;
            case ChildOutput::file:
            case ChildOutput::append: return log_fd;
            case ChildOutput::inherit: break;
        }
        return -1;
    };
    const int to_out = target(options.output, out.write);
    const int to_err = target(errors, own_err_pipe ? err.write : out.write);
    std::optional<std::vector<char*>> envp;
    if (options.env) envp = exec_strings(nullptr, *options.env);
    const pid_t parent = ::getpid();

    Child child;
    child.own_group_ = options.own_group;
    child.pid_ = ::fork();
    if (child.pid_ == 0) {
        // The parent may die before prctl takes effect, and then no signal would come; a changed
        // parent pid reveals that.
        if (options.die_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
        }
        if (options.own_group) ::setpgid(0, 0);
        // dup2 copies do not carry close-on-exec, so 0, 1 and 2 survive the exec while the
        // originals close.
        if (in.read >= 0) ::dup2(in.read, 0);
        if (options.input == ChildInput::null) ::dup2(null_fd, 0);
        if (to_out >= 0) ::dup2(to_out, 1);
        if (to_err >= 0) ::dup2(to_err, 2);
        // Exit codes tell the failed step: 125 for the folder, 126 for the user, 127 for a program
        // that did not start.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(125);
        if (options.uid && ::setuid(*options.uid) != 0) ::_exit(126);
        if (envp) environ = envp->data();
        // Returns only if the exec failed. _exit then skips the exit handlers and stream buffers
        // copied from the test.
        in_child();
        ::_exit(127);
    }
    if (null_fd >= 0) ::close(null_fd);
    if (log_fd >= 0) ::close(log_fd);
    if (child.pid_ < 0) return {};
    // Also here, so that the group exists before the first signal to it.
    if (options.own_group) ::setpgid(child.pid_, child.pid_);
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0));
    // The swaps keep the parent's ends; the Pipe destructors close the child's. A write end left
    // open here would keep wait from seeing the end of the output.
    std::swap(child.in_, in.write);
    std::swap(child.out_, out.read);
    std::swap(child.err_, err.read);
    return child;
}

Child Child::start(const std::string& program, const std::vector<std::string>& args, ChildOptions options) {
    const std::string path = find_program(program);
    // The child sees the name as the caller gave it as argv[0], while the path found is what runs.
    std::vector<char*> argv = exec_strings(&program, args);
    return launch(
        [&] {
            // A program just written may still be open for writing in a
            // process forked meanwhile ("text file busy"): try again shortly.
            for (int i = 0; i < 100; ++i) {
                ::execv(path.c_str(), argv.data());
                // Other errors are final. A hundred tries 10 ms apart give up after about a
                // second.
                if (errno != ETXTBSY) break;
                ::usleep(10000);
            }
        },
        options);
}

Child Child::fork(const std::function<int()>& body, ChildOptions options) {
    // Only the low eight bits of the result reach the parent: 256 arrives as 0.
    return launch([&] { ::_exit(body()); }, options);
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this == &other) return *this;
    // Ends the process held so far, which would otherwise be lost. The source is left with pid -1,
    // so its destructor cannot kill the process handed over.
    end();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    own_group_ = other.own_group_;
    reaped_ = std::exchange(other.reaped_, false);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    end_ = std::move(other.end_);
    return *this;
}

Child::~Child() { end(); }

void Child::end() {
    if (pid_ > 0 && !reaped_) {
        // Killing comes first, because the blocking reap would otherwise wait for the child to
        // finish by itself.
        signal(SIGKILL);
        reap(true);
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    close_fd(pidfd_);
    pid_ = -1;
    reaped_ = false;
}

void Child::reap(bool block) {
    if (pid_ <= 0 || reaped_) return;
    int status = 0;
    rusage usage{};
    pid_t done;
    while ((done = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage)) < 0 && errno == EINTR) {
    }
    // Without blocking, wait4 gives 0 while the child runs; nothing is recorded and a later call
    // tries again.
    if (done != pid_) return;
    reaped_ = true;
    // Just one of code and signal is set, so a killed child has no code.
    if (WIFEXITED(status)) end_.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end_.signal = WTERMSIG(status);
    end_.peak_rss_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
}

bool Child::running() {
    reap(false);
    return pid_ > 0 && !reaped_;
}

void Child::signal(int sig) {
    // The check also keeps -1 away from kill, which would take it as every process it may signal.
    // For an own group the negated pid reaches the whole group.
    if (pid_ <= 0 || reaped_) return;
    ::kill(own_group_ ? -pid_ : pid_, sig);
}

// Returns the text without its newline. On a timeout or the end of the output it returns what had
// arrived, so an empty result may also mean an empty line.
std::string Child::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (out_ >= 0) {
        pollfd p{out_, POLLIN, 0};
        const int left = milliseconds_until(deadline);
        if (left == 0) break;
        const int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // A byte at a time: what follows the line stays in the pipe.
        char c = 0;
        const ssize_t n = ::read(out_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

// True only once all bytes are written. A write may take just part of them, so the loop goes on
// with the rest.
bool Child::write_input(std::string_view bytes) {
    while (!bytes.empty() && in_ >= 0) {
        ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
}

void Child::close_input() { close_fd(in_); }

ChildExit Child::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A child that reads its input to the end can finish only after this.
    close_input();
    // Both pipes are watched together: draining one first could leave the child stuck on the other
    // once that is full. poll skips entries whose descriptor is -1.
    std::array<pollfd, 2> fds{pollfd{out_, POLLIN, 0}, pollfd{err_, POLLIN, 0}};
    std::array<std::string*, 2> into{&end_.out, &end_.err};
    bool late = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int left = milliseconds_until(deadline);
        if (left == 0) {
            late = true;
            break;
        }
        if (::poll(fds.data(), fds.size(), left) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hang-up counts as well as data: the read then returns what is left, and at last 0,
            // which retires the entry.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[8192];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
            }
        }
    }
    close_fd(out_);
    close_fd(err_);
    // Then the exit itself, seen through the process descriptor.
    while (!late && pid_ > 0 && !reaped_) {
        // The end of the output is not the exit, since a child may close its streams and run on.
        // The descriptor becomes readable at the exit, and the next round reaps.
        reap(false);
        if (reaped_) break;
        const int left = milliseconds_until(deadline);
        if (left == 0) {
            late = true;
            break;
        }
        pollfd p{pidfd_, POLLIN, 0};
        if (pidfd_ < 0) {
            // No process descriptor (an old kernel): look again shortly.
            ::poll(nullptr, 0, std::min(left, 20));
        } else if (::poll(&p, 1, left) < 0 && errno != EINTR) {
            break;
        }
    }
    // Output read before the deadline is kept. The code is cleared because the child may have
    // exited by itself just before the kill, and a late result must carry none.
    if (late) {
        signal(SIGKILL);
        reap(true);
        end_.code.reset();
        end_.late = true;
    }
    return end_;
}

ChildExit run_child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                    std::chrono::seconds deadline) {
    ChildOptions options;
    // Replaces the whole environment of the child, while the program is still looked up in the
    // test's own PATH.
    options.env = env;
    options.output = ChildOutput::pipe;
    options.errors = ChildOutput::pipe;
    Child child = Child::start(program, args, options);
    if (!child.started()) return {};
    return child.wait(deadline);
}

}  // namespace corv::test
