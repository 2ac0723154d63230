// Whole reads and writes on an open descriptor, a call interrupted by a
// signal taken up again.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.hpp"

namespace corv {

// Writes every byte; a failure is `Io` at `shown`.
Status write_all(int fd, std::string_view bytes, const std::filesystem::path& shown);

// Reads to the end, handing the bytes over piece by piece; `take` may stop it
// with an error. A failure to read is `Io` at `shown`.
Status read_all(int fd, const std::filesystem::path& shown, const std::function<Status(std::string_view)>& take);

}  // namespace corv
