/*
 * Locks by holding the single permit of a semaphore, whose queue supplies the waiting, hand-over
 * and cancellation.
 */
#include "core/runtime/async_mutex.hpp"

namespace corv {

Task<AsyncMutex::Guard> AsyncMutex::lock() { co_return Guard(co_await permit_.acquire()); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (auto p = permit_.try_acquire()) return Guard(std::move(*p));
    return std::nullopt;
}

}  // namespace corv
