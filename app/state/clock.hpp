// The time the background tasks read and wait on: the monotonic clock and a
// sleep. Tests hand in a manual one.
#pragma once

#include <chrono>
#include <functional>

#include "app/state/app_state.hpp"
#include "core/net/download.hpp"

namespace corv::app {

struct AppClock {
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
    SleepFn sleep = real_sleep;
};

}  // namespace corv::app
