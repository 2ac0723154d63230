// Durations in the compact notation of log fields and messages: 300ms, 5s.
#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace corv {

inline std::string compact_duration(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

}  // namespace corv
