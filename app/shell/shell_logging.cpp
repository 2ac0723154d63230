/*
 * Resolves the application's per-user data and log folders and sets up the default spdlog logger.
 * The log folder is derived from the data folder, so an unresolved base directory yields none for
 * both. Setup collects its sinks first, with standard output always among them, and builds the
 * logger from whatever could be opened. A file problem is therefore held back until the logger
 * exists, then both logged and returned.
 */
#include "app/shell/shell_logging.hpp"

#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "app/config/app_config.hpp"
#include "core/paths.hpp"

namespace corv::app {

namespace {

// Enough history to follow a few sessions without the folder growing unbounded.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
// Counts rotated files besides the one being written, so the folder holds up to 3 files of 4 MiB,
// 12 MiB in all.
constexpr std::size_t kMaxFiles = 2;

}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
    auto base = xdg_base_dir(XdgBase::data);
    if (!base) return std::nullopt;
    return *base / std::string(app_identity().identifier);
}

std::optional<std::filesystem::path> app_log_dir() {
    auto data = app_data_dir();
    if (!data) return std::nullopt;
    return *data / "logs";
}

Result<void, std::string> init_logging() {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());

    std::optional<std::string> failure;
    std::optional<std::filesystem::path> dir = app_log_dir();
    std::error_code ec;
    if (dir) std::filesystem::create_directories(*dir, ec);
    if (!dir) {
        failure = "no log folder: the user's data directory cannot be resolved";
    } else if (ec) {
        failure = "cannot create the log folder " + dir->string() + ": " + ec.message();
    } else {
        // The sink opens its file on construction and throws on failure; push_back is then never
        // reached, leaving standard output as the sole sink.
        try {
            std::string file = (*dir / (std::string(app_identity().product_name) + ".log")).string();
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, kMaxFileBytes, kMaxFiles));
        } catch (const spdlog::spdlog_ex& e) {
            failure = std::string("cannot open the log file: ") + e.what();
        }
    }

    auto logger = std::make_shared<spdlog::logger>("corv", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    // A warning or error reaches the file at once, the other lines within a
    // second; the program's orderly ends flush what is left.
    logger->flush_on(spdlog::level::warn);
    // This also registers the logger with spdlog, which is how the periodic flush reaches it.
    spdlog::set_default_logger(logger);
    spdlog::flush_every(std::chrono::seconds(1));
    if (!failure) return {};
    logger->warn("corv_launcher_lib: {}", *failure);
    return *failure;
}

}  // namespace corv::app
