// The SHA-1 of a file on disk, read whole.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv {

// Blocking: reads the file through one 8 KiB buffer. `Io` naming `path` when
// it cannot be opened or read (a folder included).
Result<std::string> sha1_file(const std::filesystem::path& path);

// `sha1_file` on the blocking pool. A blocking task that fails to complete
// gives `InvalidData` "hash task failed: {}".
Task<Result<std::string>> sha1_file_async(std::filesystem::path path);

}  // namespace corv
