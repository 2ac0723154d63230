#include "core/install/version_hold.hpp"

#include <sys/file.h>

#include <fmt/format.h>

#include "core/fs/file_lock.hpp"
#include "core/fs/lock_wait.hpp"
#include "core/paths.hpp"

namespace corv::install {
namespace fs = std::filesystem;

namespace {

// The lock of the version taken as `operation` (LOCK_SH or LOCK_EX) on a new
// opening of its file, looked at until `wait` has passed: the opening, or
// none.
Task<Result<std::optional<UniqueFd>>> take(fs::path data_root, std::string id, int operation,
                                           std::chrono::milliseconds wait, CancellationToken cancel) {
    // Named, not a temporary of the awaited call: g++ 12 gets the lifetime
    // of such a temporary wrong (it was freed twice).
    LockWait how{.operation = operation, .within = wait, .poll = kVersionHoldPoll, .cancel = std::move(cancel)};
    co_return co_await wait_for_lock_file(version_lock_path(data_root, id), std::move(how));
}

}  // namespace

Task<Result<SharedVersionHold>> hold_version(fs::path data_root, std::string id, CancellationToken cancel) {
    auto taken = co_await take(std::move(data_root), id, LOCK_SH, kVersionHoldWait, std::move(cancel));
    if (!taken) co_return std::move(taken).error();
    if (!*taken)
        co_return CoreError::busy(
            BusyCause::VersionSwitching, fmt::format("game version {} is being switched by another Corvath process; try again", id));
    co_return std::make_shared<const VersionHold>(std::move(**taken));
}

Result<std::optional<SharedVersionHold>> try_hold_version(const fs::path& data_root, const std::string& id) {
    auto taken = try_lock_file(version_lock_path(data_root, id), LOCK_SH);
    if (!taken) return std::move(taken).error();
    if (!*taken) return std::optional<SharedVersionHold>();
    return std::optional<SharedVersionHold>(std::make_shared<const VersionHold>(std::move(**taken)));
}

Task<Result<std::optional<UniqueFd>>> hold_version_alone(fs::path data_root, std::string id,
                                                         std::chrono::milliseconds wait, CancellationToken cancel) {
    co_return co_await take(std::move(data_root), std::move(id), LOCK_EX, wait, std::move(cancel));
}

}  // namespace corv::install
