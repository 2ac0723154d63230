/*
 * Works on files named by a path relative to a root folder, and answers by text alone or by the
 * real disk whether a path lies inside another. File operations split the relative path and open
 * its folders one after the other from the root, refusing links below it, then act on the last
 * name through the descriptor of its parent. `OpenFolders` keeps the folders opened lately, so a
 * run of calls on one object skips most of the walk; overloads taking a plain root path build such
 * an object for a single call. Writes go to a temporary entry beside the target, which is then
 * committed to its name.
 */
#include "core/fs/inside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/fd_io.hpp"
#include "core/fs/temp_entry.hpp"

namespace corv {
namespace fs = std::filesystem;

// One leading slash is allowed, then each part must be a real name: "a/b" and "/a/b" pass, while
// "", "/", "a//b", "a/" and "a/../b" fail.
bool plain_path(std::string_view s) {
    if (s.starts_with('/')) s.remove_prefix(1);
    if (s.empty()) return false;
    for (;;) {
        auto slash = s.find('/');
        auto name = s.substr(0, slash);
        if (name.empty() || name == "." || name == "..") return false;
        if (slash == std::string_view::npos) return true;
        s.remove_prefix(slash + 1);
    }
}

// Purely by text: the disk is not asked and links are not seen. The root itself does not count as
// within, nor does an empty path on either side.
bool lies_within(const fs::path& root, const fs::path& path) {
    if (root.empty() || path.empty()) return false;
    // The common case, a plain root and a plain name below it, needs no
    // lexical normalisation.
    std::string_view rs = root.native(), ps = path.native();
    // The slash right after the root's length keeps "/srv/xy" from passing as below "/srv/x".
    // Whatever fails this test, such as a root of "/" or one with a trailing slash, is decided by
    // the slower way below.
    if (ps.size() > rs.size() + 1 && ps.starts_with(rs) && ps[rs.size()] == '/' && plain_path(rs) &&
        plain_path(ps.substr(rs.size() + 1)))
        return true;
    auto r = root.lexically_normal();
    if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();  // "dir/" → "dir"
    auto p = path.lexically_normal();
    if (r.is_absolute() != p.is_absolute()) return false;
    auto rel = p.lexically_relative(r);
    if (rel.empty() || rel == "." || rel.is_absolute()) return false;
    // The first part is compared whole, so a file named "..a" still lies within. For root
    // "/srv/x", the path "/srv/x/../y" folds to "/srv/y", gives "../y" and is refused.
    return *rel.begin() != "..";
}

// Counts levels instead of folding the path, so a climb that goes too high midway is refused even
// if later names come back down. With base "a/b", "../../c" passes (2, 1, 0, 1), but "../../../c"
// fails at its third "..". An absolute `path` is refused at once.
bool is_contained_path(const fs::path& base, const fs::path& path) {
    long depth = 0;
    for (const auto& part : base) {
        if (part == "..") --depth;
        else if (part != "." && !part.empty()) ++depth;
    }
    for (const auto& part : path) {
        if (part.has_root_name() || part.has_root_directory()) return false;
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            if (depth <= 0) return false;
            --depth;
        } else {
            ++depth;
        }
    }
    return true;
}

// Only `path` has its links resolved; `root` is compared as given, so it should already be in
// resolved form. Unlike `lies_within`, the root itself counts as within.
Result<bool> physically_within(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    // The part past the last existing folder comes back as written.
    auto resolved = fs::weakly_canonical(path, ec).lexically_normal();
    if (ec) return io_error_at(path, ec);
    if (!resolved.has_filename()) resolved = resolved.parent_path();
    // A root that does not exist yet may still carry its trailing slash.
    fs::path r = root;
    if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
    return resolved == r || lies_within(r, resolved);
}

// The source is left at -1, so its destructor closes nothing. Without the check for
// self-assignment the descriptor would be closed and lost.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Empty parts are dropped, so "/a//b/" gives "a" and "b". The views point into `relative`, which
// must outlive them.
std::vector<std::string_view> components(std::string_view relative) {
    std::vector<std::string_view> out;
    while (!relative.empty()) {
        auto slash = relative.find('/');
        auto part = relative.substr(0, slash);
        if (!part.empty()) out.push_back(part);
        if (slash == std::string_view::npos) break;
        relative.remove_prefix(slash + 1);
    }
    return out;
}

CoreError not_a_folder(const fs::path& at) {
    return CoreError::invalid_data(fmt::format("{} is a symbolic link or not a folder", path_text(at)));
}

// The root itself is the launcher's own folder and may be reached through a
// link; `create` makes it first.
Result<UniqueFd> open_root(const fs::path& root, bool create) {
    if (create) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return io_error_at(root, ec);
    }
    UniqueFd dir = open_folder(root);
    if (dir.get() < 0) return io_error_at_errno(root, errno);
    return dir;
}

// The folder `name` in `dir` (at `at`), never through a link; `create` makes it.
Result<UniqueFd> open_folder_in(int dir, const std::string& name, const fs::path& at, bool create) {
    UniqueFd fd = open_folder_at(dir, name.c_str(), FolderLink::Refuse);
    if (fd.get() < 0 && errno == ENOENT && create) {
        // `EEXIST` is no failure: another process may have made the folder since the first open.
        // The second open refuses links again, so what stands there by then is checked like any
        // other folder.
        if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return io_error_at_errno(at, errno);
        fd = open_folder_at(dir, name.c_str(), FolderLink::Refuse);
    }
    if (fd.get() < 0) {
        // Kept apart from other failures as `InvalidData`, so that `entry_kind_inside` can answer
        // `Other` for a path that leads through a link or a file.
        if (errno == ELOOP || errno == ENOTDIR) return not_a_folder(at);
        return io_error_at_errno(at, errno);
    }
    return fd;
}

}  // namespace

Result<ParentDir> open_parent_inside(const fs::path& root, std::string_view relative, bool create) {
    OpenFolders folders(root);
    auto parent = folders.parent(relative, create);
    if (!parent) return std::move(parent).error();
    // Its own descriptor, which outlives the folders walked to reach it.
    UniqueFd dir(::fcntl(parent->dir, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return io_error_at_errno(root, errno);
    return ParentDir{std::move(dir), std::move(parent->leaf)};
}

namespace {

// The folders an `OpenFolders` keeps open beside its root, the last used:
// the ways, a few levels deep each, of the paths a run goes back and forth
// between, and a few of the process's descriptors whatever their number.
constexpr std::size_t kHeldFolders = 16;

}  // namespace

// An empty `relative` means the root, which is null until it is first opened. Other folders are
// searched from the most recently used end.
OpenFolders::Held OpenFolders::find(std::string_view relative) {
    if (relative.empty()) return root_dir_;
    auto it = std::find_if(recent_.rbegin(), recent_.rend(), [&](const auto& held) { return held.first == relative; });
    if (it == recent_.rend()) return nullptr;
    // Moves the hit to the back and keeps the order of the rest: finding a in [a, b, c] leaves [b,
    // c, a]. The front is therefore the least recently used, the one `hold` drops.
    std::rotate(std::prev(it.base()), it.base(), recent_.end());
    return recent_.back().second;
}

// The root has its own place and does not count towards `kHeldFolders`. Dropping an entry only
// gives up this object's share of it: a `Parent` still holding the folder keeps its descriptor
// open.
OpenFolders::Held OpenFolders::hold(std::string relative, UniqueFd dir) {
    auto held = std::make_shared<const UniqueFd>(std::move(dir));
    if (relative.empty()) return root_dir_ = std::move(held);
    if (recent_.size() == kHeldFolders) recent_.erase(recent_.begin());
    recent_.emplace_back(std::move(relative), held);
    return held;
}

// Starts at the deepest folder still held and opens only what lies below it. For "a/b/c", `folder`
// is "a/b" and `ends` is {0, 1, 3}, so "a/b", "a" and "" are looked up in turn. If just "a" is
// held, `depth` stops at 1 and only "b" is opened.
Result<OpenFolders::Parent> OpenFolders::parent(std::string_view relative, bool create) {
    auto parts = components(relative);
    if (parts.empty()) return CoreError::invalid_data(fmt::format("empty path below {}", path_text(root_)));
    // `folder` is the way to the last name; `ends[d]` the length of its
    // first d components.
    std::string folder;
    std::vector<std::size_t> ends{0};
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i > 0) folder += '/';
        folder += parts[i];
        ends.push_back(folder.size());
    }
    std::size_t depth = parts.size() - 1;
    Held dir = find(std::string_view(folder).substr(0, ends[depth]));
    while (!dir && depth > 0) dir = find(std::string_view(folder).substr(0, ends[--depth]));
    // Nothing was held, not even the root, so `depth` is 0 here and the loop below opens the whole
    // way from the root.
    if (!dir) {
        auto opened = open_root(root_, create);
        if (!opened) return std::move(opened).error();
        dir = hold(std::string(), std::move(*opened));
    }
    for (; depth + 1 < parts.size(); ++depth) {
        std::string way = folder.substr(0, ends[depth + 1]);
        auto opened = open_folder_in(dir->get(), std::string(parts[depth]), root_ / way, create);
        if (!opened) return std::move(opened).error();
        dir = hold(std::move(way), std::move(*opened));
    }
    const int fd = dir->get();
    // `dir` goes along in the result because the bare descriptor is valid only while someone
    // shares the folder, and later calls may push it out of `recent_`.
    return Parent{fd, std::string(parts.back()), std::move(dir)};
}

// A missing folder on the way means `Missing`, like a missing last name. A link or a non-folder on
// the way gives `Other`, and so does an empty path. A link at the last name is not followed and is
// `Other` as well.
Result<EntryKind> entry_kind_inside(OpenFolders& root, std::string_view relative) {
    auto parent = root.parent(relative, false);
    if (!parent) {
        const auto& e = parent.error();
        if (e.not_found()) return EntryKind::Missing;
        if (e.is(CoreError::Kind::InvalidData)) return EntryKind::Other;
        return std::move(parent).error();
    }
    struct stat st{};
    if (::fstatat(parent->dir, parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EntryKind::Missing;
        return io_error_at_errno(root.root() / std::string(relative), errno);
    }
    return S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
}

Result<EntryKind> entry_kind_inside(const fs::path& root, std::string_view relative) {
    OpenFolders folders(root);
    return entry_kind_inside(folders, relative);
}

namespace {

// Feeds the regular file at `relative` to `feed` in pieces; false when no
// regular file stands there.
Result<bool> read_regular_inside(OpenFolders& root, std::string_view relative,
                                 const std::function<void(const char*, std::size_t)>& feed) {
    // Looking at the kind first means a device or pipe already standing there is not opened at
    // all. The entry can change before the open, hence `O_NOFOLLOW` and the second check by
    // `fstat` on the descriptor itself.
    auto kind = entry_kind_inside(root, relative);
    if (!kind) return std::move(kind).error();
    if (*kind != EntryKind::File) return false;
    auto parent = root.parent(relative, false);
    if (!parent) return std::move(parent).error();
    const fs::path full = root.root() / std::string(relative);
    // O_NONBLOCK: something swapped in for the file meanwhile cannot hold the open.
    UniqueFd fd(::openat(parent->dir, parent->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ELOOP) return false;
        return io_error_at_errno(full, errno);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return io_error_at_errno(full, errno);
    if (!S_ISREG(st.st_mode)) return false;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return io_error_at_errno(full, errno);
        }
        if (r == 0) return true;
        // Pieces are handed on as they are read, so `feed` may have had part of the file when an
        // error follows. The caller must then drop what it gathered, as `sha1_inside` drops its
        // digest.
        feed(buf, static_cast<std::size_t>(r));
    }
}

}  // namespace

Result<std::optional<std::string>> sha1_inside(OpenFolders& root, std::string_view relative) {
    StreamDigest digest(StreamDigest::Kind::Sha1);
    auto read = read_regular_inside(root, relative, [&](const char* data, std::size_t len) { digest.update(data, len); });
    if (!read) return std::move(read).error();
    if (!*read) return std::optional<std::string>{};
    return std::optional<std::string>(digest.finish_hex());
}

Result<std::optional<std::string>> sha1_inside(const fs::path& root, std::string_view relative) {
    OpenFolders folders(root);
    return sha1_inside(folders, relative);
}

namespace {

// Both ends of a rename opened inside their roots, the source a regular file.
struct RenameEnds {
    OpenFolders::Parent from;
    OpenFolders::Parent to;
};

// The source is checked before the target's folders are made, so a missing or unfit source leaves
// no new empty folders behind. Both roots may be the same object: each end holds its own share of
// its folder, so walking to the second cannot close the first.
Result<RenameEnds> open_rename(OpenFolders& from_root, std::string_view from, OpenFolders& to_root,
                               std::string_view to) {
    auto src = from_root.parent(from, false);
    if (!src) return std::move(src).error();
    struct stat st{};
    const fs::path from_full = from_root.root() / std::string(from);
    if (::fstatat(src->dir, src->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return io_error_at_errno(from_full, errno);
    if (!S_ISREG(st.st_mode))
        return CoreError::invalid_data(fmt::format("{} is not a regular file", path_text(from_full)));
    auto dst = to_root.parent(to, true);
    if (!dst) return std::move(dst).error();
    return RenameEnds{std::move(*src), std::move(*dst)};
}

// The rename of opened ends; a failure is `Io` at `named`.
Status rename_ends(const RenameEnds& ends, const fs::path& named) {
    if (::renameat(ends.from.dir, ends.from.leaf.c_str(), ends.to.dir, ends.to.leaf.c_str()) != 0)
        return io_error_at_errno(named, errno);
    return {};
}

}  // namespace

Status rename_inside(OpenFolders& root, std::string_view from, std::string_view to) {
    auto ends = open_rename(root, from, root, to);
    if (!ends) return std::move(ends).error();
    // A file moved inside its folder: the failure names what was moved.
    return rename_ends(*ends, root.root() / std::string(from));
}

Status rename_between(OpenFolders& from_root, std::string_view from, OpenFolders& to_root, std::string_view to) {
    auto ends = open_rename(from_root, from, to_root, to);
    if (!ends) return std::move(ends).error();
    // A file put in place from elsewhere: the failure names its place.
    return rename_ends(*ends, to_root.root() / std::string(to));
}

// False means that something already stands at `to`, and `from` stays where it was. That is learnt
// from the rename's own `EEXIST` rather than from a look beforehand, which could be out of date by
// the time of the rename.
Result<bool> rename_inside_unless_taken(OpenFolders& root, std::string_view from, std::string_view to) {
    auto ends = open_rename(root, from, root, to);
    if (!ends) return std::move(ends).error();
    if (rename_noreplace_at(ends->from.dir, ends->from.leaf.c_str(), ends->to.dir, ends->to.leaf.c_str()))
        return true;
    if (errno == EEXIST) return false;
    return io_error_at_errno(root.root() / std::string(to), errno);
}

// Already gone counts as done, whether the last name or a folder on the way is missing. With flags
// of 0 `unlinkat` removes no folder, and of a link it removes the link, not what it points to.
Status remove_inside(OpenFolders& root, std::string_view relative) {
    auto parent = root.parent(relative, false);
    if (!parent) {
        const auto& e = parent.error();
        if (e.not_found()) return {};
        return std::move(parent).error();
    }
    if (::unlinkat(parent->dir, parent->leaf.c_str(), 0) != 0 && errno != ENOENT)
        return io_error_at_errno(root.root() / std::string(relative), errno);
    return {};
}

Status remove_inside(const fs::path& root, std::string_view relative) {
    OpenFolders folders(root);
    return remove_inside(folders, relative);
}

UniqueFd open_folder_below(int root_fd, std::string_view folder) {
    // A duplicate, so the caller's `root_fd` stays open when the walk replaces `dir`. An empty
    // `folder` gives back this duplicate of the root.
    UniqueFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    for (auto part : components(folder)) {
        if (dir.get() < 0) break;
        UniqueFd next = open_folder_at(dir.get(), std::string(part).c_str(), FolderLink::Refuse);
        // The assignment closes the previous folder, and that may change `errno`. Saving it lets
        // the caller, who gets a negative descriptor on failure, still read why the open failed.
        const int error = errno;
        dir = std::move(next);
        errno = error;
    }
    return dir;
}

// Missing folders on the way are made first. The temporary entry is created in the target's own
// folder, so giving it the final name does not have to cross file systems.
Status write_inside(const fs::path& root, std::string_view relative,
                    const std::function<Status(const ByteWriter&)>& fill, bool replace, FileFlush flush) {
    auto parent = open_parent_inside(root, relative, true);
    if (!parent) return std::move(parent).error();
    auto temp = TempEntry::create_in(parent->dir.get(), parent->leaf, root / std::string(relative), 0644);
    if (!temp) return std::move(temp).error();
    // Refers to `temp` in this call, so `fill` must not keep the writer for use after it returns.
    ByteWriter write = [&](std::string_view bytes) { return write_all(temp->fd(), bytes, temp->path()); };
    CORV_TRY(fill(write));
    // Flushed before the commit, so that with `FileFlush::Now` the content has been sent to disk
    // before the target's name can show it. A failed flush returns here, and the target is left as
    // it was.
    if (flush == FileFlush::Now && ::fsync(temp->fd()) != 0) return io_error_at_errno(temp->path(), errno);
    return temp->commit(replace);
}

}  // namespace corv
