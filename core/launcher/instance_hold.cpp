#include "core/launcher/instance_hold.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs/blocking.hpp"
#include "core/log.hpp"
#include "core/runtime/timer.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corv_core::launcher";

Result<UniqueFd> open_lock_file(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return io_error_at(path.parent_path(), ec);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (fd.get() < 0) return io_error_at_errno(path, errno);
    return fd;
}

// Takes the file lock when no other opening of the file holds it; never waits.
Result<bool> take_now(int fd, const fs::path& path) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return io_error_at_errno(path, errno);
    }
}

CoreError held_elsewhere(const std::string& mode_id) {
    return CoreError::busy(
        fmt::format("mode {} is being changed by another Corvath process; try again when it is done", mode_id));
}

}  // namespace

fs::path instance_lock_file(const fs::path& data_root, const std::string& mode_id) {
    return data_root / "locks" / (mode_id + ".lock");
}

Task<Result<InstanceHold>> hold_instance_file(fs::path data_root, std::string mode_id, AsyncMutex::Guard in_process,
                                              InstanceWait wait) {
    const fs::path path = instance_lock_file(data_root, mode_id);
    auto opening = [&path] { return open_lock_file(path); };
    auto file = co_await run_blocking_fs(std::move(opening));
    if (!file) co_return std::move(file).error();
    auto taken = take_now(file->get(), path);
    if (!taken) co_return std::move(taken).error();
    if (*taken) co_return InstanceHold(std::move(in_process), std::move(*file));
    if (wait == InstanceWait::Try) co_return held_elsewhere(mode_id);

    // The other process may be a sync about to end: it gets a few seconds,
    // looked at on a timer, so no thread of the runtime ever blocks on it.
    log::info(kTarget, fmt::format("mode {} is held by another Corvath process; waiting", mode_id),
              {{"seconds", std::to_string(kOtherProcessWait.count())}});
    const auto until = std::chrono::steady_clock::now() + kOtherProcessWait;
    while (std::chrono::steady_clock::now() < until) {
        co_await sleep_for(kOtherProcessPoll);
        taken = take_now(file->get(), path);
        if (!taken) co_return std::move(taken).error();
        if (*taken) co_return InstanceHold(std::move(in_process), std::move(*file));
    }
    co_return held_elsewhere(mode_id);
}

}  // namespace corv
