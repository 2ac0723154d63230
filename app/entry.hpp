#pragma once

namespace corv::app {

// Scans the arguments after the program path; returns the process exit code.
int main_entry(int argc, char** argv);

// Resolves the data folder and purges it: 0 all removed, 1 no data folder,
// 2 paths left behind.
int purge_from_command_line();

}  // namespace corv::app
