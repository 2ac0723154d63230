/*
 * Backs the sign-in's clock interface with the system's wall clock, steady clock and runtime
 * timer.
 */
#include "core/accounts/microsoft_clock.hpp"

#include "core/runtime/timer.hpp"
#include "core/system/system.hpp"

namespace corv::accounts {
namespace {

class SystemSignInClock final : public SignInClock {
public:
    std::uint64_t now_ms() override { return corv::now_ms(); }
    Instant monotonic() override { return std::chrono::steady_clock::now(); }
    Task<void> sleep(std::chrono::milliseconds d) override { co_await sleep_for(d); }
};

}  // namespace

std::shared_ptr<SignInClock> system_sign_in_clock() {
    // Built on the first call, once even if threads race; later callers share the same instance.
    static const auto clock = std::make_shared<SystemSignInClock>();
    return clock;
}

}  // namespace corv::accounts
