#include "core/fs/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/log.hpp"

namespace corv {
namespace {

// Deeper than anything the launcher makes; bounds the recursion (and the open
// folders) of a walk through a tree someone built to exhaust it.
constexpr int kMaxDepth = 256;

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

IoError link_refused() { return IoError{ELOOP, "a symbolic link: what it points to is not removed"}; }

struct Entry {
    bool folder = false;
    bool link = false;
    bool mount_root = false;
};

// The entry `name` of the folder `dir` itself, never what a link points to.
std::optional<Entry> look(int dir, const char* name, int& err) {
    struct statx st{};
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &st) != 0) {
        err = errno;
        return std::nullopt;
    }
    Entry e;
    e.folder = S_ISDIR(st.stx_mode);
    e.link = S_ISLNK(st.stx_mode);
    e.mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return e;
}

std::vector<std::string> names_in(int dir, int& err) {
    std::vector<std::string> names;
    int copy = ::dup(dir);
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (d == nullptr) {
        err = errno;
        if (copy >= 0) ::close(copy);
        return names;
    }
    errno = 0;
    while (dirent* ent = ::readdir(d)) {
        std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    err = errno;
    ::closedir(d);
    return names;
}

class Remover {
public:
    std::vector<LeftPath> left;

    void leave(const std::filesystem::path& p, IoError e) { left.push_back({p, std::move(e)}); }

    // Removes what is inside the open folder `dir` (shown as `shown`); true
    // when nothing was left.
    bool empty(int dir, const std::filesystem::path& shown, int depth, std::span<const std::string_view> first) {
        int err = 0;
        std::vector<std::string> names = names_in(dir, err);
        if (err != 0) {
            leave(shown, IoError::from_errno(err));
            return false;
        }
        auto rank = [&](const std::string& n) {
            for (std::size_t i = 0; i < first.size(); ++i)
                if (n.starts_with(first[i])) return i;
            return first.size();
        };
        std::stable_sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });

        bool clean = true;
        for (const std::string& name : names)
            if (!remove_entry(dir, name.c_str(), shown / name, depth)) clean = false;
        return clean;
    }

    // Removes the entry `name` of the open folder `dir`; true when it is gone.
    bool remove_entry(int dir, const char* name, const std::filesystem::path& shown, int depth) {
        int err = 0;
        auto entry = look(dir, name, err);
        if (!entry) {
            if (err == ENOENT) return true;
            leave(shown, IoError::from_errno(err));
            return false;
        }
        if (!entry->folder) {
            if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
            leave(shown, IoError::from_errno(errno));
            return false;
        }
        // Another file system mounted here is not the launcher's to empty.
        if (entry->mount_root) {
            leave(shown, IoError{EBUSY, "a mount point: not entered"});
            return false;
        }
        if (depth >= kMaxDepth) {
            leave(shown, IoError{ELOOP, "folders nested too deep"});
            return false;
        }
        // O_NOFOLLOW: a folder swapped for a link since it was looked at is refused.
        int sub = ::openat(dir, name, kOpenFolder | O_NOFOLLOW);
        if (sub < 0) {
            if (errno == ENOENT) return true;
            leave(shown, errno == ELOOP ? link_refused() : IoError::from_errno(errno));
            return false;
        }
        bool clean = empty(sub, shown, depth + 1, {});
        ::close(sub);
        if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        if (clean) leave(shown, IoError::from_errno(errno));
        return false;
    }
};

}  // namespace

std::vector<LeftPath> remove_tree(const std::filesystem::path& target, std::span<const std::string_view> first) {
    Remover r;
    const std::filesystem::path normal = target.lexically_normal();
    std::filesystem::path parent = normal.parent_path();
    std::string name = normal.filename().string();
    if (name.empty()) {  // a trailing separator
        name = parent.filename().string();
        parent = parent.parent_path();
    }
    if (name.empty() || name == "." || name == "..") {
        r.leave(target, IoError::from_errno(EINVAL));
        return r.left;
    }
    // The folders above the target are the user's own setting (a data folder
    // on another disk through a linked parent is fine); only the target and
    // what is below it must not be reached through a link.
    int dir = ::open(parent.empty() ? "." : parent.c_str(), kOpenFolder);
    if (dir < 0) {
        if (errno != ENOENT) r.leave(target, IoError::from_errno(errno));
        return r.left;
    }
    int err = 0;
    if (auto entry = look(dir, name.c_str(), err); entry && entry->link) {
        r.leave(target, link_refused());
    } else if (entry && entry->folder) {
        // A data folder that is itself a mount point (a disk of its own) is
        // emptied; only the mount point stays, and is reported.
        int top = ::openat(dir, name.c_str(), kOpenFolder | O_NOFOLLOW);
        if (top < 0) {
            if (errno != ENOENT) r.leave(target, errno == ELOOP ? link_refused() : IoError::from_errno(errno));
        } else {
            bool clean = r.empty(top, target, 1, first);
            ::close(top);
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && clean)
                r.leave(target, IoError::from_errno(errno));
        }
    } else if (entry || err != ENOENT) {
        r.remove_entry(dir, name.c_str(), target, 1);
    }
    ::close(dir);
    return r.left;
}

void remove_tree_logged(const std::filesystem::path& target, std::string_view log_target, std::string_view message) {
    for (const auto& left : remove_tree(target))
        log::warn(log_target, message, {{"path", path_text(left.path)}, {"error", left.error.message()}});
}

std::vector<LeftPath> remove_open_folder(int parent, const char* name, int folder, const std::filesystem::path& shown) {
    Remover r;
    // A description of its own: the caller's may have been read to its end.
    int fresh = ::openat(folder, ".", kOpenFolder);
    if (fresh < 0) {
        r.leave(shown, IoError::from_errno(errno));
        return r.left;
    }
    bool clean = r.empty(fresh, shown, 1, {});
    ::close(fresh);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && clean)
        r.leave(shown, IoError::from_errno(errno));
    return r.left;
}

std::optional<std::vector<std::string>> list_folder(const FolderHandle& folder) {
    int err = 0;
    auto names = names_in(folder.fd(), err);
    if (err != 0) return std::nullopt;
    return names;
}

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<FolderHandle> open_folder_below(const std::filesystem::path& base, const std::filesystem::path& relative) {
    FolderHandle current(::open(base.c_str(), kOpenFolder));
    if (current.fd() < 0) return std::nullopt;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
        FolderHandle next(::openat(current.fd(), name.c_str(), kOpenFolder | O_NOFOLLOW));
        if (next.fd() < 0) {
            int err = 0;
            if (auto entry = look(current.fd(), name.c_str(), err); entry && entry->link)
                ::unlinkat(current.fd(), name.c_str(), 0);
            return std::nullopt;
        }
        current = std::move(next);
    }
    return current;
}

}  // namespace corv
