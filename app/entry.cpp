#include "app/entry.hpp"

#include <cstring>

namespace corv::app {

int purge_from_command_line() { return 1; }

int main_entry(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--purge-data") == 0) return purge_from_command_line();
    }
    return 0;
}

}  // namespace corv::app
