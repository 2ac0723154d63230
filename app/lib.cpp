#include "app/lib.hpp"

#include <cstring>

#include "core/log.hpp"

namespace corv::app {

bool has_minimized_switch(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--minimized") == 0) return true;
    return false;
}

int run(int argc, char** argv) {
    (void)has_minimized_switch(argc, argv);
    log::info("corv_launcher_lib", "the desktop shell is not available in this build");
    return 0;
}

}  // namespace corv::app
