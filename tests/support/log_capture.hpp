// Records the log lines written while it lives: a sink on the default logger
// that keeps each line as corv::log writes it, "<target>: <message> field=value ...".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace corv::test {

struct CapturedLine {
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
public:
    // Captures every level from debug up while it lives; the default
    // logger's level and sinks are restored afterwards.
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> all() const;
    // The texts of the lines at exactly this level.
    std::vector<std::string> lines(spdlog::level::level_enum level) const;
    std::vector<std::string> warnings() const { return lines(spdlog::level::warn); }
    // The texts of the lines of one target ("<target>: " prefix), any level.
    std::vector<std::string> of_target(std::string_view target) const;
    // The texts of the lines containing `needle`, any level.
    std::vector<std::string> matching(std::string_view needle) const;
    void clear();

    class Sink;

private:
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace corv::test
