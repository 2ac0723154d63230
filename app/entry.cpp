#include "app/entry.hpp"

#include <cstdio>
#include <cstring>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "app/config/app_config.hpp"
#include "app/desktop/purge.hpp"
#include "app/lib.hpp"
#include "core/paths.hpp"

namespace corv::app {

int purge_from_command_line() {
    auto root = data_dir();
    if (!root) return 1;
    auto left = purge_everything(*root, default_desktop_env(app_identity().identifier));
    // Exit code 2 alone would not say what to look at.
    for (const auto& l : left)
        std::fprintf(stderr, "not removed: %s (%s)\n", path_text(l.path).c_str(), l.error.message().c_str());
    return left.empty() ? 0 : 2;
}

int main_entry(int argc, char** argv) {
    // The switches are matched byte for byte; the program path is never looked at.
    for (int i = 1; i < argc; ++i) {
        // Asked by the updater of an earlier version, to check that this
        // program starts before it is put in place.
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%.*s\n", static_cast<int>(app_identity().version.size()), app_identity().version.data());
            return 0;
        }
        if (std::strcmp(argv[i], "--purge-data") == 0) {
            // The purge path has no log output: its exit code and the paths it
            // could not remove are its only answer.
            spdlog::set_default_logger(std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>()));
            return purge_from_command_line();
        }
    }
    return run(argc, argv);
}

}  // namespace corv::app
