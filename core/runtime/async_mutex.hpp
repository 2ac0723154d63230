// An asynchronous mutex with fair, first-come first-served hand-over: a task
// waiting for it is parked, not blocking a thread, and `unlock` passes the lock
// straight to the oldest waiter, so a busy lock cannot starve anyone.
//
//   auto guard = co_await mutex.lock();   // held until `guard` is dropped
//
// It guards nothing but itself; it is meant to be held across awaits for a
// whole long operation (a mode's install, a session refresh). A task cancelled
// while waiting leaves the queue and never gets the lock.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/task.hpp"

namespace corv {

class AsyncMutex {
public:
    // Ownership of the lock; unlocks when dropped. Move-only.
    class Guard {
    public:
        Guard() = default;
        void unlock() { permit_.release(); }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncSemaphore::Permit p) : permit_(std::move(p)) {}
        AsyncSemaphore::Permit permit_;
    };

    AsyncMutex() : permit_(1) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    std::optional<Guard> try_lock();

    bool is_locked() const { return permit_.available() == 0; }
    std::size_t waiters() const { return permit_.waiters(); }  // tasks parked in lock()

private:
    AsyncSemaphore permit_;
};

}  // namespace corv
