// The time the Microsoft sign-in reads and waits on: the wall clock for token
// expiries, a monotonic clock for the device code's deadline and the waits
// between polls. Injected so tests run the polling schedule without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/runtime/task.hpp"

namespace corv::accounts {

class SignInClock {
public:
    using Instant = std::chrono::steady_clock::time_point;

    virtual ~SignInClock() = default;
    // Milliseconds since the Unix epoch (`now_ms`).
    virtual std::uint64_t now_ms() = 0;
    virtual Instant monotonic() = 0;
    // Completes after `d` of the monotonic clock. A task cancelled while it
    // waits stops waiting at once.
    virtual Task<void> sleep(std::chrono::milliseconds d) = 0;
};

// The real clocks and timers.
std::shared_ptr<SignInClock> system_sign_in_clock();

}  // namespace corv::accounts
