#include "app/shell/shell_logging.hpp"

#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <glib.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "app/config/app_config.hpp"

namespace corv::app {

namespace {

// Enough history to follow a few sessions without the folder growing unbounded.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxFiles = 2;

}  // namespace

std::filesystem::path app_data_dir() {
    std::filesystem::path base;
    // The XDG rule: a relative value is invalid and ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr && home[0] == '/' ? home : g_get_home_dir()) / ".local" / "share";
    }
    return base / std::string(app_identity().identifier);
}

std::filesystem::path app_log_dir() { return app_data_dir() / "logs"; }

std::optional<std::string> init_logging() {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());

    std::optional<std::string> failure;
    std::filesystem::path dir = app_log_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        failure = "cannot create the log folder " + dir.string() + ": " + ec.message();
    } else {
        try {
            std::string file = (dir / (std::string(app_identity().product_name) + ".log")).string();
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, kMaxFileBytes, kMaxFiles));
        } catch (const spdlog::spdlog_ex& e) {
            failure = std::string("cannot open the log file: ") + e.what();
        }
    }

    auto logger = std::make_shared<spdlog::logger>("corv", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    // A warning or error reaches the file at once; info lines follow the buffer.
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    if (failure) logger->warn("corv_launcher_lib: {}", *failure);
    return failure;
}

}  // namespace corv::app
