// Reading the launcher's own data files: whole, with bounds, never through a
// link nor from anything but a regular file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corv {

// The launcher's own data files (settings, accounts, records, secrets, the
// cached manifest) hold a few KiB. Anything this large in their place is not
// one of them, and reading it whole could exhaust the memory.
inline constexpr std::uint64_t kMaxDataFileBytes = 16u << 20;

// Reads a whole data file. A missing file gives nullopt. Only a regular file
// of at most `kMaxDataFileBytes` is read: a symbolic link is not followed and
// nothing else is opened, since a FIFO or a device can hold a read forever.
// Those give `InvalidData` naming the path and what stands there; other
// failures `Io`.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

}  // namespace corv
