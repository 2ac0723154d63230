#include "app/entry.hpp"

#include <cstring>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "app/lib.hpp"
#include "core/paths.hpp"
#include "core/purge/purge.hpp"

namespace corv::app {

int purge_from_command_line() {
    auto root = data_dir();
    if (!root) return 1;
    return purge_data_dir(*root).empty() ? 0 : 2;
}

int main_entry(int argc, char** argv) {
    // The switches are matched byte for byte; the program path is never looked at.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--purge-data") == 0) {
            // The purge path has no log output: its exit code is its only answer.
            spdlog::set_default_logger(std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>()));
            return purge_from_command_line();
        }
    }
    return run(argc, argv);
}

}  // namespace corv::app
