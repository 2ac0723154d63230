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
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "core/runtime/suspend.hpp"
#include "core/runtime/task.hpp"

namespace corv {

class AsyncMutex {
    struct State;

public:
    // Ownership of the lock; unlocks when dropped. Move-only.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
        Guard& operator=(Guard&& o) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        bool owns_lock() const { return state_ != nullptr; }
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    std::optional<Guard> try_lock();

    bool is_locked() const;
    std::size_t waiters() const;  // tasks parked in lock()

private:
    std::shared_ptr<State> state_;
};

}  // namespace corv
