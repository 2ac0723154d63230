// A mode held by a job that writes its instance or its staging folder: the
// mode's lock inside this process and, beside it, an exclusive file lock
// (flock) on "<data>/locks/<mode id>.lock" that keeps every other launcher
// process on the same data folder (a second window, `corv-cmd`) off the mode.
//
// The kernel lets go of the file lock when its holder dies, `kill -9`
// included, so a dead process never strands a mode. The lock file stands
// outside the instance, so an uninstall removes the instance while it holds
// the mode, and nothing removes the file: a process that opened a removed
// lock file would hold a lock no other process sees. A file lock belongs to
// one opening of the file, so each hold opens the file anew and the lock
// inside the process keeps two holds of this process from meeting there.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/fs/inside.hpp"
#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/task.hpp"

namespace corv {

// How long a job that waits its turn waits for another process to let go of
// the mode, and how often it looks, before it answers `busy`.
inline constexpr std::chrono::seconds kOtherProcessWait{5};
inline constexpr std::chrono::milliseconds kOtherProcessPoll{100};

// How a job meets a mode someone holds.
enum class InstanceWait {
    Wait,  // its turn in this process, then at most `kOtherProcessWait` for another
    Try,   // only a mode free at once
};

// Both locks of one mode; dropping it lets go of the file lock, then of the
// lock inside the process. Move-only.
class InstanceHold {
public:
    InstanceHold() = default;
    InstanceHold(AsyncMutex::Guard in_process, UniqueFd file) : in_process_(std::move(in_process)), file_(std::move(file)) {}

private:
    // Declared in this order so that the file lock goes first: the next
    // holder inside this process then finds the file free.
    AsyncMutex::Guard in_process_;
    UniqueFd file_;
};

// "<data>/locks/<mode id>.lock".
std::filesystem::path instance_lock_file(const std::filesystem::path& data_root, const std::string& mode_id);

// The mode's file lock on top of `in_process`, the mode's lock inside this
// process, already held. Another process holding the mode is `Busy` "mode
// {id} is being changed by another Corvath process; try again when it is
// done": at once for `Try`, after `kOtherProcessWait` for `Wait`. A lock file
// that cannot be opened is `Io`. On a failure `in_process` is given back.
Task<Result<InstanceHold>> hold_instance_file(std::filesystem::path data_root, std::string mode_id,
                                              AsyncMutex::Guard in_process, InstanceWait wait);

}  // namespace corv
