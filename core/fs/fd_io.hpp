// Calls on open descriptors: whole reads and writes, a call interrupted by a
// signal taken up again, and a rename that never replaces.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/fs/inside.hpp"
#include "core/result.hpp"

namespace corv {

// What opening a folder does with a link at the folder's own name (links
// above it are followed either way).
enum class FolderLink {
    Follow,  // a folder the player linked elsewhere is theirs to set
    Refuse,  // a folder reached inside a tree, which a link must not lead out of
};

// The folder `folder` ("" for the working folder) opened for the calls on
// the names in it; -1 with errno when it cannot be (ELOOP or ENOTDIR for a
// link refused). The one way the launcher opens a folder.
UniqueFd open_folder(const std::filesystem::path& folder, FolderLink link = FolderLink::Follow);

// The same for the folder `name` in the open folder `dir`.
UniqueFd open_folder_at(int dir, const char* name, FolderLink link = FolderLink::Follow);

// Whether `path` names a regular file, a folder, or anything at all,
// itself: looked at without following a link at its own name (one there is
// neither a file nor a folder, but stands).
bool is_regular_file_here(const std::filesystem::path& path);
bool is_folder_here(const std::filesystem::path& path);
bool exists_here(const std::filesystem::path& path);

// Whether the name `name` in the open folder `dir` still leads to the entry
// open as `fd`.
bool still_named(int dir, const char* name, int fd);

// Writes every byte; a failure is `Io` at `shown`.
Status write_all(int fd, std::string_view bytes, const std::filesystem::path& shown);

// Reads to the end, handing the bytes over piece by piece; `take` may stop it
// with an error. A failure to read is `Io` at `shown`.
Status read_all(int fd, const std::filesystem::path& shown, const std::function<Status(std::string_view)>& take);

// renameat(2) that never replaces an existing name: false with errno EEXIST
// when `to` is taken, false with another errno on failure. On a file system
// without RENAME_NOREPLACE it looks first (a name made between the look and
// the rename would be replaced).
bool rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to);

// Where the entry that stood at the target went (`rename_exchanging_at`).
enum class Displaced { None, AtFrom, Aside };

// Puts `from` at `to` where an entry may stand, a folder too, which a rename
// cannot replace: the two are exchanged in one step, the old entry then
// standing at `from`. Where the file system cannot exchange two names, the
// old entry is renamed to `aside` (a free name in `to_dir`) first, and put
// back when the second rename fails: nothing else stands at `to` between the
// two. With nothing at `to`, a rename that never replaces. Gives where the
// old entry went; none, with errno, on failure.
std::optional<Displaced> rename_exchanging_at(int from_dir, const char* from, int to_dir, const char* to,
                                              const char* aside);

}  // namespace corv
