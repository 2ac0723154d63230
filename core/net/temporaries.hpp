// The temporary files of downloads: "<destination name>.<32 hex digits>.part"
// beside the destination, a new name for every attempt. The process writing
// one holds an exclusive lock (flock) on it for as long as it is open.
//
// A kill leaves such a file behind, and no later attempt would use its name
// again: a batch therefore removes the temporaries of its own destinations
// that nobody holds before it starts.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace corv {

struct DownloadJob;

// The temporary name of one attempt, new for every call.
std::filesystem::path temporary_path_for(const std::filesystem::path& destination);

// Whether `name` is the name of a temporary of `destination_name`.
bool is_temporary_of(std::string_view name, std::string_view destination_name);

// Creates the temporary file `path` (0666 before the umask) and takes its
// lock; a descriptor, or `Io` naming it.
Result<int> create_temporary(const std::filesystem::path& path);

// Removes, in the folders of the jobs' destinations, the temporaries of those
// destinations that no process holds. Blocking; a folder that cannot be
// listed and a file that cannot be removed are passed over (they only cost
// space). Never follows a symbolic link.
void remove_stale_temporaries(std::span<const DownloadJob> jobs);

}  // namespace corv
