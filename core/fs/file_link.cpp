#include "core/fs/file_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error.hpp"
#include "core/fs/fd_io.hpp"
#include "core/fs/inside.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

// Where a second link is refused by the file system (FAT, some network and
// FUSE file systems) or past its count of links to one file.
bool link_refused(int error) { return error == EXDEV || error == EPERM || error == EMLINK || error == EOPNOTSUPP; }

Status copy_between(int from, int to, const char* leaf, const fs::path& source, const fs::path& target) {
    UniqueFd in(::openat(from, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return io_error_at_errno(source, errno);
    UniqueFd out(::openat(to, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return io_error_at_errno(target, errno);
    auto copied = read_all(in.get(), source, [&](std::string_view chunk) { return write_all(out.get(), chunk, target); });
    if (!copied) ::unlinkat(to, leaf, 0);
    return copied;
}

}  // namespace

Result<bool> link_or_copy_between(const fs::path& from_root, const fs::path& to_root, std::string_view relative) {
    auto source = open_parent_inside(from_root, relative, false);
    if (!source) return false;
    struct stat st {};
    if (::fstatat(source->dir.get(), source->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    auto target = open_parent_inside(to_root, relative, true);
    if (!target) return std::move(target).error();
    const char* leaf = source->leaf.c_str();
    if (::linkat(source->dir.get(), leaf, target->dir.get(), leaf, 0) == 0) return true;
    const int err = errno;
    if (err == EEXIST) return false;
    if (!link_refused(err)) return io_error_at_errno(to_root / std::string(relative), err);
    CORV_TRY(copy_between(source->dir.get(), target->dir.get(), leaf, from_root / std::string(relative),
                          to_root / std::string(relative)));
    return true;
}

}  // namespace corv
