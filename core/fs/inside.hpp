// Whether a path stays inside a folder, and file work on paths named by
// outside documents (a modpack, a mods lock that the game and its mods can
// rewrite) inside one folder.
//
// Containment is decided here and nowhere else, in three forms: as the path is
// written (`lies_within`, `is_contained_path`) and as the folders on disk
// resolve it (`physically_within`). The file work opens every folder below the
// root without following symbolic links, so a link planted in the folder can
// never send a write, a rename, a removal or a read elsewhere; its relative
// paths are "/"-separated and already checked (`check_modpack_path`): plain
// components, no "." or "..".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace corv {

// Lexically: whether `path` names something strictly inside `root` (never
// `root` itself). Both are read as written, "." and ".." folded; an empty one,
// or one absolute and the other not, is never inside.
bool lies_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Lexically, from the depth of the relative `base`: whether `path` never
// climbs above depth 0 (no root, no ".." too many). For a relative link
// target read from its own folder.
bool is_contained_path(const std::filesystem::path& base, const std::filesystem::path& path);

// Physically: whether `path`, with every link in it resolved as far as it
// exists (the rest as written), is `root` itself or lies below it. `root` must
// already be canonical. `Io` when resolving fails.
Result<bool> physically_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether a path is spelt with names only: no empty, "." or ".." component
// and no trailing slash (one leading slash allowed). Such a path is its own
// lexical normal form.
bool plain_path(std::string_view path);

// An open descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    // Hands the descriptor over; this one then holds none.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The folder that holds `relative`, opened below `root` component by
// component; `create` makes the missing folders. A component that is a
// symbolic link or not a folder is `InvalidData`; other failures `Io`.
struct ParentDir {
    UniqueFd dir;
    std::string leaf;
};
Result<ParentDir> open_parent_inside(const std::filesystem::path& root, std::string_view relative, bool create);

// The folders below one root, opened as `open_parent_inside` opens them, for
// one run of checks and changes over many paths (an update's apply): the root
// and the folders used last stay open, so the paths of one folder, which
// come one after another, walk it once. A pack may hold thousands of folders
// and the process's descriptors are few and shared: a folder let go is
// walked again from the deepest one still open, never through a link. A
// folder moved away meanwhile is still the one opened while it is held; one
// that was missing is looked for again at each use. The functions below take
// one in place of a root to work through it; given a root, they open their
// own.
class OpenFolders {
public:
    explicit OpenFolders(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    // The folder that holds `relative` and the last name, failing as
    // `open_parent_inside` does. The descriptor `dir` stays open as long as
    // the answer (`held`), also once this lets the folder go.
    struct Parent {
        int dir;
        std::string leaf;
        std::shared_ptr<const UniqueFd> held;
    };
    Result<Parent> parent(std::string_view relative, bool create);

private:
    using Held = std::shared_ptr<const UniqueFd>;
    // The held folder at `relative` ("/"-separated), made the last used.
    Held find(std::string_view relative);
    Held hold(std::string relative, UniqueFd dir);

    std::filesystem::path root_;
    Held root_dir_;
    std::vector<std::pair<std::string, Held>> recent_;  // the last used at the back
};

// What stands at `relative`: nothing, a regular file, or something else (a
// link, a folder...). A path whose folders cannot be walked without a link
// counts as something else.
enum class EntryKind { Missing, File, Other };
Result<EntryKind> entry_kind_inside(OpenFolders& root, std::string_view relative);
Result<EntryKind> entry_kind_inside(const std::filesystem::path& root, std::string_view relative);

// The lower-case hex SHA-1 of the regular file at `relative`, none when no
// regular file stands there (a link is not followed).
Result<std::optional<std::string>> sha1_inside(OpenFolders& root, std::string_view relative);
Result<std::optional<std::string>> sha1_inside(const std::filesystem::path& root, std::string_view relative);

// Renames one entry to another path inside the root, creating the folders
// of the destination. A source that is not a regular file is `InvalidData`;
// a failed rename is `Io` at the source, the file that was to move.
Status rename_inside(OpenFolders& root, std::string_view from, std::string_view to);
// The same from a path below one root to a path below another on the same
// file system (a file staged aside, put in its place). A failed rename names
// the destination, the place the caller asked for.
Status rename_between(OpenFolders& from_root, std::string_view from, OpenFolders& to_root, std::string_view to);

// Renames one entry to another path inside the root, creating the folders of
// the destination, unless something stands at the destination: false then,
// nothing changed. A source that is not a regular file is `InvalidData`.
Result<bool> rename_inside_unless_taken(OpenFolders& root, std::string_view from, std::string_view to);

// Removes the entry at `relative` (a link itself, never what it names);
// already missing is success.
Status remove_inside(OpenFolders& root, std::string_view relative);
Status remove_inside(const std::filesystem::path& root, std::string_view relative);

// The folder `folder` ("/"-separated, "" for the root) below the open root
// `root_fd`, opened component by component without following a link: a
// descriptor of its own, -1 with errno when it cannot be (ENOENT, ELOOP and
// ENOTDIR say that it is missing or not a folder of this root any more).
UniqueFd open_folder_below(int root_fd, std::string_view folder);

// When a written file's bytes reach the disk: before its name does, or with
// the rest of a batch whose caller flushes it (`sync_written`, flush.hpp)
// before any record vouches for it, so that one flush serves the whole batch.
enum class FileFlush { Now, ByCaller };

// Writes a file at `relative` the atomic way (a temporary name beside it,
// synced unless `flush` leaves that to the caller, renamed over it), with
// the content fed by `fill`: it is handed a writer of bytes and returns an
// error to abandon the file. With `replace` false an entry already at
// `relative` stays, and the write fails with `Io` EEXIST.
using ByteWriter = std::function<Status(std::string_view)>;
Status write_inside(const std::filesystem::path& root, std::string_view relative,
                    const std::function<Status(const ByteWriter&)>& fill, bool replace = true,
                    FileFlush flush = FileFlush::Now);

}  // namespace corv
