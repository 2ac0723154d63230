// The flush of what a change wrote below a root, before a record that vouches
// for it is written: the bytes of its files, then the folders that name them,
// and nothing else of the file system.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace corv {

// What a change wrote below a root, as relative paths ("/"-separated, as
// `inside.hpp` names them).
struct Written {
    std::vector<std::string> files;    // whose bytes it wrote
    std::vector<std::string> entries;  // that it made, renamed or removed
    // Whether it changed the files' modes too (flushed with them then), not
    // only their bytes.
    bool modes = false;
};

// `paths` as relative paths below `root`; one that does not lie within it
// (`lies_within`) is left out.
std::vector<std::string> paths_below(const std::filesystem::path& root, std::span<const std::filesystem::path> paths);

// Flushes to disk what `written` names below `root`, and nothing else of the
// file system: the data of each file (a file already flushed costs little),
// then the folders that hold the files and the entries, and every folder
// above them up to `root` itself: a folder made for an entry is an entry of
// its own parent. Each folder is flushed once, opened from `root` without
// following a link; a folder that is missing, or a link now, holds nothing
// this root wrote, and is passed over, as is a file that is missing or not a
// regular file. A few descriptors are open at a time, however many files
// and folders. A record that vouches for those files and entries is written
// after this. A failed flush is `Io` naming the file or folder.
Status sync_written(const std::filesystem::path& root, const Written& written);

}  // namespace corv
