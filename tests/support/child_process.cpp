#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace corv::test {

namespace {
// The null-terminated array exec takes: `first` (the program) if given, then `rest`.
std::vector<char*> exec_strings(const std::string* first, const std::vector<std::string>& rest) {
    std::vector<char*> out;
    if (first) out.push_back(const_cast<char*>(first->c_str()));
    for (const auto& s : rest) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}
}  // namespace

ChildExit run_child(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::chrono::seconds deadline) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    std::vector<char*> argv = exec_strings(&program, args);
    std::vector<char*> envp = exec_strings(nullptr, env);

    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ChildExit r;
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    std::array<std::string*, 2> into{&r.out, &r.err};
    bool late = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[8192];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    if (late) ::kill(child, SIGKILL);
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (!late && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    r.peak_rss_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
    return r;
}

pid_t start_child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::filesystem::path& log) {
    std::vector<char*> argv = exec_strings(&program, args);
    std::vector<char*> envp = exec_strings(nullptr, env);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    return child;
}

}  // namespace corv::test
