// Starting the program anew in this process, for the restart after an update.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corv::update {

// The program this process was started from, read once at start-up: after an
// update has renamed a new program over that path, /proc/self/exe names the
// old one (now "<name>.previous"), so a restart must execute this path.
const std::filesystem::path& program_path();

// Replaces this process with `program`, given `args` (argv[0] first). Returns
// only on failure, with errno set.
void exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace corv::update
