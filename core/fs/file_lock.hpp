// Exclusive and shared file locks (flock) on lock files the launcher keeps,
// shared by every launcher process on one data folder. A lock belongs to one
// opening of its file: each holder opens the file anew, so two holders in
// one process keep each other off too, and the kernel lets go of the lock
// when the last descriptor of that opening closes, `kill -9` included.
#pragma once

#include <filesystem>
#include <optional>

#include "core/fs/inside.hpp"
#include "core/result.hpp"

namespace corv {

// What a refused flock means, from its errno.
enum class FlockRefusal {
    HeldElsewhere,  // another opening holds the lock
    NoLocks,        // the file system keeps no file locks: carry on without
    Failed,         // an error of its own
};
FlockRefusal flock_refusal(int error);

// Takes the lock of `fd` (`operation`: LOCK_EX or LOCK_SH), blocking the
// thread until it is free, a signal's interruption taken up again: for a
// lock held at most for a moment, never one another process may keep. 0, or
// the errno of the failure.
int lock_blocking(int fd, int operation);

// Opens (creating it and its folders) the lock file at `path`, owner-only,
// never through a link. `Io` naming it when that fails.
Result<UniqueFd> open_lock_file(const std::filesystem::path& path);

// Takes the lock of `fd` (`operation`: LOCK_EX or LOCK_SH) when no other
// opening of the file stands in the way; never waits. A file system without
// file locks counts as taken, after one warning per process. `Io` naming
// `path` for an error of its own.
Result<bool> take_lock_now(int fd, const std::filesystem::path& path, int operation);

// The lock file at `path` opened anew (`open_lock_file`) and its lock taken
// as `operation` when nobody stands in the way (`take_lock_now`): the
// opening that holds it, or none.
Result<std::optional<UniqueFd>> try_lock_file(const std::filesystem::path& path, int operation);

}  // namespace corv
