/*
 * Tries a hard link first and copies only when `link_refused` recognises the error as a refusal of
 * links. `link_or_copy_between` looks at the source and links it by name within parent folders it
 * has opened; `links_refused_in` puts the same question to a folder with an empty file.
 */
#include "core/fs/file_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_entry.hpp"

namespace corv {
namespace fs = std::filesystem;

Result<bool> link_or_copy_between(const fs::path& from_root, const fs::path& to_root, std::string_view relative,
                                  Given* given) {
    auto source = open_parent_inside(from_root, relative, false);
    // A source folder that cannot be opened counts as having no such file, whereas a failure on
    // the target's side is an error.
    if (!source) return false;
    struct stat st {};
    if (::fstatat(source->dir.get(), source->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    auto target = open_parent_inside(to_root, relative, true);
    if (!target) return std::move(target).error();
    const char* leaf = source->leaf.c_str();
    if (::linkat(source->dir.get(), leaf, target->dir.get(), leaf, 0) == 0) {
        if (given) *given = Given::Linked;
        return true;
    }
    // Kept at once, because building the path below may change `errno`.
    const int err = errno;
    // The entry already there stays as it is, and `given` is left unset.
    if (err == EEXIST) return false;
    const fs::path to = to_root / std::string(relative);
    if (!link_refused(err)) return io_error_at_errno(to, err);
    auto copy = TempEntry::copy(from_root / std::string(relative), to, 0644);
    if (!copy) return std::move(copy).error();
    CORV_TRY(copy->commit(false));
    if (given) *given = Given::Copied;
    return true;
}

bool links_refused_in(const fs::path& folder) {
    // Temporaries' names: a kill between the two removals leaves them to a
    // sweep.
    const fs::path first = temporary_path_for(folder / "link-probe");
    const fs::path second = temporary_path_for(folder / "link-probe");
    UniqueFd made(::open(first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.get() < 0) return false;
    // Only a refusal counts: a link that fails for another reason gives false, as does a probe
    // file that cannot be made. `errno` is read before the removals can change it.
    const bool refused = ::link(first.c_str(), second.c_str()) != 0 && link_refused(errno);
    ::unlink(second.c_str());
    ::unlink(first.c_str());
    return refused;
}

}  // namespace corv
