/*
 * Hooks a recording sink into spdlog's default logger while a capture lives, and filters what it
 * recorded. The sink appends lines under its own mutex, and queries work on a copy taken under
 * that mutex, so other threads may go on logging meanwhile. The destructor looks the default
 * logger up again, so a test must not swap it during a capture.
 */
#include "tests/support/log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace corv::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedLine> snapshot() {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    void reset() {
        std::lock_guard guard(mutex_);
        lines_.clear();
    }

protected:
    // base_sink already holds mutex_ here, so locking it again would deadlock. The payload is only
    // a view, hence the copy.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<CapturedLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    auto logger = spdlog::default_logger();
    previous_level_ = logger->level();
    logger->sinks().push_back(sink_);
    // The logger drops lines below its own level before any sink sees them.
    logger->set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
    auto logger = spdlog::default_logger();
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger->set_level(previous_level_);
}

std::vector<CapturedLine> LogCapture::all() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::lines(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (auto& line : sink_->snapshot())
        if (line.level == level) out.push_back(std::move(line.text));
    return out;
}

std::vector<std::string> LogCapture::of_target(std::string_view target) const {
    // The colon keeps target "net" from matching a line of "network".
    std::string prefix = std::string(target) + ": ";
    std::vector<std::string> out;
    for (auto& line : sink_->snapshot())
        if (line.text.starts_with(prefix)) out.push_back(std::move(line.text));
    return out;
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& line : sink_->snapshot())
        if (line.text.find(needle) != std::string::npos) out.push_back(std::move(line.text));
    return out;
}

void LogCapture::clear() { sink_->reset(); }

}  // namespace corv::test
