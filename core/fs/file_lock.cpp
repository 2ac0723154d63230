/*
 * Sorts flock's errors into three outcomes and builds the locks that never wait on them.
 * `try_lock_file` opens the file, has `take_lock_now` lock that descriptor and returns it: the
 * caller must keep it open for as long as it needs the lock. `lock_blocking` stands apart and
 * hands back the bare errno.
 */
#include "core/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <mutex>

#include "core/error.hpp"
#include "core/fs/atomic.hpp"
#include "core/log.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

void warn_no_locks(const fs::path& path) {
    static std::once_flag warned;
    // Only the first path met is named; later ones in the same process pass silently.
    std::call_once(warned, [&path] {
        log::warn("corv_core::fs",
                  "the data folder's file system keeps no file locks; other launcher processes on it are not kept "
                  "off the modes this one changes",
                  {{"path", path_text(path)}});
    });
}

}  // namespace

FlockRefusal flock_refusal(int error) {
    switch (error) {
        case EWOULDBLOCK: return FlockRefusal::HeldElsewhere;
        // NFS without its lock daemon answers ENOLCK; some file systems
        // (and FUSE ones without lock support) EOPNOTSUPP.
        case ENOLCK:
        case EOPNOTSUPP: return FlockRefusal::NoLocks;
        default: return FlockRefusal::Failed;
    }
}

Result<UniqueFd> open_lock_file(const fs::path& path) {
    // `O_CREAT` makes the file but not its folders, so these come first.
    CORV_TRY(create_folders(path.parent_path()));
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (fd.get() < 0) return io_error_at_errno(path, errno);
    return fd;
}

Result<bool> take_lock_now(int fd, const fs::path& path, int operation) {
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        // Copied before the warning or another call can change `errno`.
        const int error = errno;
        if (error == EINTR) continue;
        switch (flock_refusal(error)) {
            case FlockRefusal::HeldElsewhere: return false;
            // The caller cannot tell this from a lock really held: true here means carry on, not
            // that others are kept out.
            case FlockRefusal::NoLocks: warn_no_locks(path); return true;
            case FlockRefusal::Failed: break;
        }
        return io_error_at_errno(path, error);
    }
}

Result<std::optional<UniqueFd>> try_lock_file(const fs::path& path, int operation) {
    auto file = open_lock_file(path);
    if (!file) return std::move(file).error();
    auto taken = take_lock_now(file->get(), path, operation);
    if (!taken) return std::move(taken).error();
    // The descriptor opened above closes on return, so a failed try leaves nothing open.
    if (!*taken) return std::optional<UniqueFd>();
    return std::optional<UniqueFd>(std::move(*file));
}

int lock_blocking(int fd, int operation) {
    // Unlike `take_lock_now`, a file system without locks is not passed over here: its ENOLCK or
    // EOPNOTSUPP goes back to the caller as a failure.
    while (::flock(fd, operation) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace corv
