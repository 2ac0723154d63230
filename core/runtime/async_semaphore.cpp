/*
 * Parks waiting tasks in a queue beside a count of free permits, both guarded by one mutex.
 * acquire takes a free permit or queues a resume handle; release hands the permit to the front
 * waiter or, with none, raises the count. Permits share the state, so one may outlive its
 * semaphore.
 */
#include "core/runtime/async_semaphore.hpp"

#include <cstdint>
#include <list>
#include <mutex>

#include "core/runtime/suspend.hpp"

namespace corv {

struct AsyncSemaphore::State : std::enable_shared_from_this<State> {
    struct Waiter {
        std::uint64_t id;
        Resume<Permit> resume;
    };
    mutable std::mutex mu;
    std::size_t available = 0;
    std::uint64_t next_id = 1;
    std::list<Waiter> queue;

    void release() {
        // Called only after the lock is dropped: a permit released inside the call would lock mu
        // again.
        std::optional<Resume<Permit>> next;
        {
            std::lock_guard l(mu);
            if (queue.empty()) {
                ++available;
                return;
            }
            // Hand-over: the permit stays taken and passes to the oldest waiter.
            next.emplace(std::move(queue.front().resume));
            queue.pop_front();
        }
        (*next)(Permit(shared_from_this()));
    }
};

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
    }
    return *this;
}

void AsyncSemaphore::Permit::release() {
    // Emptying state_ first makes a second release, or the destructor after it, do nothing.
    if (auto s = std::move(state_)) s->release();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
    state_->available = permits;
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
    std::lock_guard l(state_->mu);
    if (state_->available == 0 || !state_->queue.empty()) return std::nullopt;
    --state_->available;
    return Permit(state_);
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    auto state = state_;
    if (auto p = try_acquire()) co_return std::move(*p);
    // Tells on_cancel which entry is this task's; 0 matches none, since ids start at 1.
    auto id = std::make_shared<std::uint64_t>(0);
    auto on_cancel = [state, id](Resume<Permit> resume) {
        {
            std::lock_guard l(state->mu);
            bool found = false;
            for (auto it = state->queue.begin(); it != state->queue.end(); ++it) {
                if (it->id == *id) {
                    state->queue.erase(it);
                    found = true;
                    break;
                }
            }
            // Already handed a permit: it is on its way and goes back when
            // the cancelled task drops it.
            if (!found) return;
        }
        // Reached only when this call removed the entry, so no release can resume the same task as
        // well.
        resume.abort();
    };
    Permit permit = co_await suspend<Permit>(
        [&](Resume<Permit> resume) {
            // One lock covers the check and the push; a release between them would otherwise raise
            // available to 1 and leave this task parked.
            std::unique_lock l(state->mu);
            if (state->available > 0 && state->queue.empty()) {
                // Freed between the try and now.
                --state->available;
                l.unlock();
                resume(Permit(state));
                return;
            }
            *id = state->next_id++;
            state->queue.push_back({*id, std::move(resume)});
        },
        std::move(on_cancel));
    co_return permit;
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard l(state_->mu);
    return state_->available;
}

std::size_t AsyncSemaphore::waiters() const {
    std::lock_guard l(state_->mu);
    return state_->queue.size();
}

}  // namespace corv
