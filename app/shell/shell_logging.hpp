// The process-wide log: Info and above to standard output and to a file in
// the application's log folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corv::app {

// The shell's per-user folder of the application (web storage, logs):
// ($XDG_DATA_HOME when absolute, else ~/.local/share)/com.corvath.launcher.
// Read from the environment at each call.
std::filesystem::path app_data_dir();

// app_data_dir()/logs
std::filesystem::path app_log_dir();

// Makes the default spdlog logger write to standard output and to
// "Corvath.log" (rotated) in app_log_dir(), at level Info. Call once, early.
// When the folder or file cannot be made, logging goes on to standard output
// alone and the error text is returned.
std::optional<std::string> init_logging();

}  // namespace corv::app
