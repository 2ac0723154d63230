#pragma once

namespace corv::app {

// Scans the arguments after the program path; returns the process exit code.
int main_entry(int argc, char** argv);

// Resolves the data folder and purges everything the launcher keeps: 0 all
// removed, 1 no data folder (nothing done), 2 paths left behind, each named
// on standard error.
int purge_from_command_line();

}  // namespace corv::app
