/*
 * Opens a lock file and tries its lock without blocking, then again after each timed pause, until
 * it is taken, the time is up, the caller's check ends the wait or it is cancelled.
 */
#include "core/fs/lock_wait.hpp"

#include "core/fs/blocking.hpp"
#include "core/fs/file_lock.hpp"
#include "core/runtime/timer.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

// Gives the pause a value for `race_cancel` to hand back; the loop reads an empty answer as
// cancelled.
Task<bool> slept(std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    co_return true;
}

}  // namespace

Task<Result<std::optional<UniqueFd>>> wait_for_lock_file(fs::path path, LockWait how) {
    auto file = co_await run_blocking_fs([&path] { return open_lock_file(path); });
    if (!file) co_return std::move(file).error();
    const auto until = how.within ? std::optional(std::chrono::steady_clock::now() + *how.within) : std::nullopt;
    for (bool first = true;; first = false) {
        auto taken = take_lock_now(file->get(), path, how.operation);
        if (!taken) co_return std::move(taken).error();
        if (*taken) co_return std::optional<UniqueFd>(std::move(*file));
        // Looked at only after a refused try: with 250 ms allowed and a poll of 100, tries fall
        // near 0, 100, 200 and 300.
        if (until && std::chrono::steady_clock::now() >= *until) co_return std::optional<UniqueFd>();
        if (how.worth_waiting) {
            auto worth = how.worth_waiting(file->get());
            if (!worth) co_return std::move(worth).error();
            if (!*worth) co_return std::optional<UniqueFd>();
        }
        if (first && how.on_first_wait) how.on_first_wait();
        if (!how.cancel) {
            co_await sleep_for(how.poll);
        } else if (!co_await race_cancel(*how.cancel, slept(how.poll))) {
            co_return CoreError::cancelled();
        }
    }
}

}  // namespace corv
