// A mode held by another process, as a second launcher on the same data
// folder holds it: a forked child that takes one of the mode's file locks and waits
// until it is killed (the kernel then lets go of the lock, as for any dead
// holder). Taken shared, the lock stands for another process's look at it,
// held as long as the test needs. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/fs/inside.hpp"
#include "core/launcher/instance_hold.hpp"
#include "core/paths.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace corv::test {

// Whether some opening of the lock file other than a fresh one of ours holds
// it. The look takes the lock for a moment when it is free.
inline bool lock_held_elsewhere(const std::filesystem::path& lock_file) {
    UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return false;
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

class ModeHeldElsewhere {
public:
    ModeHeldElsewhere(const std::filesystem::path& data, const std::string& mode_id)
        : ModeHeldElsewhere(mode_lock_path(data, mode_id)) {}
    // Any of the mode's lock files: `game_lock_path` for its game run by
    // another process, `watch_lock_path` for a game another process watches;
    // `operation` LOCK_EX (a hold) or LOCK_SH (a look).
    explicit ModeHeldElsewhere(std::filesystem::path lock_file, int operation = LOCK_EX)
        : lock_file_(std::move(lock_file)) {
        std::filesystem::create_directories(lock_file_.parent_path());
        const std::string path = lock_file_.string();
        child_ = Child::fork([&path, operation] {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, operation) != 0) return 1;
            for (;;) ::pause();
        });
        if (!eventually([this] { return lock_held_elsewhere(lock_file_); }))
            throw std::runtime_error("the holding process never took " + path);
    }

    // SIGKILL, and the process reaped.
    void kill() {
        child_.signal(SIGKILL);
        child_.wait(std::chrono::seconds(10));
    }

    const std::filesystem::path& lock_file() const { return lock_file_; }

private:
    std::filesystem::path lock_file_;
    Child child_;
};

}  // namespace corv::test
