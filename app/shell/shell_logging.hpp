// The process-wide log: Info and above to standard output and to a file in
// the application's log folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corv::app {

// The shell's per-user folder of the application (web storage, logs): the
// user's data directory (`xdg_base_dir`) joined with the application
// identifier; none when that directory cannot be resolved. Read from the
// environment at each call.
std::optional<std::filesystem::path> app_data_dir();

// app_data_dir()/logs
std::optional<std::filesystem::path> app_log_dir();

// Makes the default spdlog logger write to standard output and to
// "Corvath.log" (rotated) in app_log_dir(), at level Info. Call once, early.
// When the folder or file cannot be made, logging goes on to standard output
// alone and the failure gives the error text.
Result<void, std::string> init_logging();

}  // namespace corv::app
