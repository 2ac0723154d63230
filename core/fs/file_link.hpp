// A file of one build given to the next without fetching it again: a second
// link to the same bytes where the file system allows one, else a copy. The
// new build's file is then replaced (a download renamed over it, a copy made
// before a permission change), never written through, so the build it came
// from is never changed.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace corv {

// How a file was given: a second link names bytes that reached the disk with
// the file they came from; a copy wrote them anew, and they reach it only
// when flushed.
enum class Given { Linked, Copied };

// Gives `to_root` at `relative` ("/"-separated, plain) the bytes of the
// regular file at `relative` below `from_root`, on the same file system,
// making the folders below `to_root`. Both roots are read as the folders on
// disk are, never through a link below them: a file `from_root` has only
// through a link is not its own. False when `from_root` has no regular file
// there, or `to_root` an entry there already; else `given` (when asked)
// says how.
Result<bool> link_or_copy_between(const std::filesystem::path& from_root, const std::filesystem::path& to_root,
                                  std::string_view relative, Given* given = nullptr);

// Whether the file system of `folder` refuses a second link to a file (vfat
// and its like): one probe, two names made in `folder` and removed.
bool links_refused_in(const std::filesystem::path& folder);

}  // namespace corv
