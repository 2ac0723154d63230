// Waiting for a file lock (core/fs/file_lock.hpp) that another opening
// holds: the one loop every waiting holder of the launcher's lock files goes
// through. It looks again on a timer, so that no thread of the runtime ever
// blocks on a lock another process may keep for minutes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/fs/inside.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"

namespace corv {

// How a lock is waited for.
struct LockWait {
    int operation = 0;  // LOCK_EX or LOCK_SH
    // How long it waits at most; none: until it is taken.
    std::optional<std::chrono::milliseconds> within;
    std::chrono::milliseconds poll{100};
    // Ends the wait with `Cancelled` as soon as it is cancelled.
    std::optional<CancellationToken> cancel;
    // Looked at after each refusal, on the lock file's opening: false ends
    // the wait at once with none (what stands in the way will not pass).
    std::function<Result<bool>(int fd)> worth_waiting;
    // Called once, before the first wait (to say who waits for what).
    std::function<void()> on_first_wait;
};

// The lock file at `path` opened anew (`open_lock_file`) and its lock taken
// as `how` says: the opening that holds it, or none when the wait ended
// without it. `Io` naming the file when it cannot be opened or locked.
Task<Result<std::optional<UniqueFd>>> wait_for_lock_file(std::filesystem::path path, LockWait how);

}  // namespace corv
