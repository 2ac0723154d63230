// Waits on other threads in tests.
#pragma once

#include <chrono>
#include <thread>

namespace corv::test {

// Hang guard for waits on other threads: far beyond any sane run, it only
// turns a deadlock into a failure.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

// Polls `pred` until it holds; false when the guard ran out first.
template <class Pred>
bool eventually(Pred pred) {
    auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace corv::test
