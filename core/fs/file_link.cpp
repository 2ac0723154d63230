#include "core/fs/file_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_file.hpp"

namespace corv {
namespace fs = std::filesystem;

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
    const fs::path to = to_root / std::string(relative);
    if (!link_refused(err)) return io_error_at_errno(to, err);
    auto copy = TempEntry::copy(from_root / std::string(relative), to, 0644);
    if (!copy) return std::move(copy).error();
    CORV_TRY(copy->commit(false));
    return true;
}

}  // namespace corv
