/*
 * Joins target, message and fields into one line of text for spdlog's default logger.
 */
#include "core/log.hpp"

namespace corv::log {

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    std::string line;
    line.reserve(64 + message.size());
    line.append(target).append(": ").append(message);
    for (const auto& [name, value] : fields) {
        line.append(" ").append(name).append("=").append(value);
    }
    auto lvl = level == Level::Debug  ? spdlog::level::debug
               : level == Level::Info ? spdlog::level::info
               : level == Level::Warn ? spdlog::level::warn
                                      : spdlog::level::err;
    // Passed as an argument, not as the format string, so braces in a message or value are never
    // read as placeholders.
    spdlog::default_logger_raw()->log(lvl, "{}", line);
}

}  // namespace corv::log
