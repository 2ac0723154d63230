/*
 * Wraps calls on descriptors and names so that short transfers, interruptions and missing rename
 * flags are dealt with in one place. `open_folder` goes through `open_folder_at`, the three
 * `_here` questions through `type_here`, and `rename_exchanging_at` falls back on
 * `rename_noreplace_at`. Reads and writes report a `Status`; the opens and renames leave their
 * cause in `errno`, which a caller must read before its next call.
 */
#include "core/fs/fd_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corv {

UniqueFd open_folder(const std::filesystem::path& folder, FolderLink link) {
    return open_folder_at(AT_FDCWD, folder.empty() ? "." : folder.c_str(), link);
}

UniqueFd open_folder_at(int dir, const char* name, FolderLink link) {
    // `O_DIRECTORY` makes anything but a folder fail with ENOTDIR instead of being opened.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == FolderLink::Refuse ? O_NOFOLLOW : 0);
    return UniqueFd(::openat(dir, name, flags));
}

namespace {

// The type bits of the entry at `path` itself; none when nothing stands there
// (or it cannot be looked at).
std::optional<mode_t> type_here(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & S_IFMT;
}

}  // namespace

// An empty optional equals no type, so a path that cannot be looked at gives false.
bool is_regular_file_here(const std::filesystem::path& path) { return type_here(path) == S_IFREG; }

bool is_folder_here(const std::filesystem::path& path) { return type_here(path) == S_IFDIR; }

bool exists_here(const std::filesystem::path& path) { return type_here(path).has_value(); }

bool still_named(int dir, const char* name, int fd) {
    struct stat by_name{}, open{};
    // Device and inode are compared together, since an inode number is unique only within one file
    // system. A link now at `name` is looked at itself, so it does not match the file it leads to.
    return ::fstatat(dir, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           by_name.st_dev == open.st_dev && by_name.st_ino == open.st_ino;
}

Status write_all(int fd, std::string_view bytes, const std::filesystem::path& shown) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // EINTR means that nothing was written, so the same bytes are offered again without
            // doubling any.
            if (errno == EINTR) continue;
            return io_error_at_errno(shown, errno);
        }
        // A write may take less than it was given: of 100,000 bytes with 65,536 taken, the next
        // round offers the remaining 34,464.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status read_all(int fd, const std::filesystem::path& shown, const std::function<Status(std::string_view)>& take) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error_at_errno(shown, errno);
        }
        if (n == 0) return {};
        // The view points into `buf`, which the next read overwrites: `take` must use or copy the
        // bytes before it returns.
        CORV_TRY(take(std::string_view(buf, static_cast<std::size_t>(n))));
    }
}

bool rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return true;
    // EINVAL is the answer of a file system that does not know the flag; any other error, EEXIST
    // included, is final.
    if (errno != EINVAL) return false;
    struct stat st{};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(from_dir, from, to_dir, to) == 0;
}

std::optional<Displaced> rename_exchanging_at(int from_dir, const char* from, int to_dir, const char* to,
                                              const char* aside) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_EXCHANGE) == 0) return Displaced::AtFrom;
    // An exchange needs both names. If it is `from` that is missing, the plain rename fails with
    // ENOENT as well, and that reaches the caller.
    if (errno == ENOENT) {
        if (!rename_noreplace_at(from_dir, from, to_dir, to)) return std::nullopt;
        return Displaced::None;
    }
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    const bool moved = ::renameat(to_dir, to, to_dir, aside) == 0;
    // ENOENT here means that `to` has become free since the exchange was tried, so there is
    // nothing to set aside.
    if (!moved && errno != ENOENT) return std::nullopt;
    if (!rename_noreplace_at(from_dir, from, to_dir, to)) {
        // Putting the old entry back may change `errno`; the caller is to see why the second
        // rename failed.
        const int err = errno;
        if (moved) (void)rename_noreplace_at(to_dir, aside, to_dir, to);
        errno = err;
        return std::nullopt;
    }
    return moved ? Displaced::Aside : Displaced::None;
}

}  // namespace corv
