// An asynchronous counting semaphore with fair, first-come first-served
// hand-over: a task waiting for a permit is parked, not blocking a thread, and
// a permit given back passes straight to the oldest waiter, so a newcomer can
// never overtake the queue.
//
//   auto permit = co_await semaphore.acquire();   // held until `permit` is dropped
//
// A task cancelled while it waits leaves the queue and never gets a permit; a
// permit held by a task that is torn down is given back by its destructor.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "core/runtime/task.hpp"

namespace corv {

class AsyncSemaphore {
    struct State;

public:
    // One permit; given back when dropped. Move-only.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
        Permit& operator=(Permit&& o) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }
        void release();

    private:
        friend class AsyncSemaphore;
        explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    explicit AsyncSemaphore(std::size_t permits);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    Task<Permit> acquire();
    // A permit at once, or nullopt when none is free or others are waiting.
    std::optional<Permit> try_acquire();

    std::size_t available() const;  // permits neither held nor on their way to a waiter
    std::size_t waiters() const;    // tasks parked in acquire()

private:
    std::shared_ptr<State> state_;
};

}  // namespace corv
