// Program entry: `--version` prints the version, `--purge-data` removes the
// launcher's data, each then exits; anything else starts the desktop application.
#include "app/entry.hpp"

int main(int argc, char** argv) { return corv::app::main_entry(argc, argv); }
