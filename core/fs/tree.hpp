// Removing and pruning the launcher's own folders without ever going through
// a symbolic link. A link may stand where a folder of ours is expected (made
// by the user or by another program); the folder it points to is not ours, so
// a walk never enters it: a link is removed as a link, and a link in place of
// the folder being removed is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace corv {

// A path that a removal left behind, and why.
struct LeftPath {
    std::filesystem::path path;
    IoError error;
};

// Removes `target` and everything below it in one pass, going on after every
// failure so that all that can go goes. Nothing is reached through a link or
// across a mount point: links inside are removed as links, a mount point is
// left standing, and `target` itself being a link is refused (the link and
// what it points to stay, and it is reported). A `target` that is a plain
// file is removed; a missing `target` counts as removed.
//
// Top-level entries whose names begin with one of `first` go first, in that
// order (the most sensitive files, so they are gone even when the rest fails).
//
// Gives each path that could not be removed, innermost first; a folder left
// only because something inside it was left is not listed again.
std::vector<LeftPath> remove_tree(const std::filesystem::path& target, std::span<const std::string_view> first = {});

// Removes `target` as `remove_tree` does, for a caller that goes on whatever
// is left: each path left is logged as a warning, `message` under
// `log_target`, and stays for the next time.
void remove_tree_logged(const std::filesystem::path& target, std::string_view log_target, std::string_view message);

// Removes the folder open as `folder`, which is the entry `name` of the open
// folder `parent`: what it holds is emptied through `folder` itself (as
// `remove_tree` does, never through a link), then the entry goes from
// `parent`. For a folder checked through its descriptor: no path is walked
// again, so a link put in its place or above it meanwhile leads nowhere.
// `shown` names it in what is left.
std::vector<LeftPath> remove_open_folder(int parent, const char* name, int folder, const std::filesystem::path& shown);

// A folder opened for a walk; closes it when dropped.
class FolderHandle {
public:
    explicit FolderHandle(int fd) : fd_(fd) {}
    FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FolderHandle& operator=(FolderHandle&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~FolderHandle();
    int fd() const { return fd_; }

private:
    int fd_;
};

// The names in an open folder ("." and ".." left out); nothing when it
// cannot be read.
std::optional<std::vector<std::string>> list_folder(const FolderHandle& folder);

// Opens the folder `relative` below `base` one component at a time, never
// through a link: a link in place of one of these folders is removed as a
// link and nothing is opened. `base` itself is opened as it is. Gives nothing
// when a component is missing, is not a folder, or was a link.
std::optional<FolderHandle> open_folder_below(const std::filesystem::path& base, const std::filesystem::path& relative);

}  // namespace corv
