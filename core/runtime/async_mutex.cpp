#include "core/runtime/async_mutex.hpp"

namespace corv {

struct AsyncMutex::State : std::enable_shared_from_this<State> {
    struct Waiter {
        std::uint64_t id;
        Resume<Guard> resume;
    };
    mutable std::mutex mu;
    bool locked = false;
    std::uint64_t next_id = 1;
    std::list<Waiter> queue;

    void unlock() {
        std::optional<Resume<Guard>> next;
        {
            std::lock_guard l(mu);
            if (queue.empty()) {
                locked = false;
                return;
            }
            // Hand-over: the lock stays taken and passes to the oldest waiter.
            next.emplace(std::move(queue.front().resume));
            queue.pop_front();
        }
        (*next)(Guard(shared_from_this()));
    }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (auto s = std::move(state_)) s->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard l(state_->mu);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    auto state = state_;
    if (auto g = try_lock()) co_return std::move(*g);
    auto id = std::make_shared<std::uint64_t>(0);
    auto on_cancel = [state, id](Resume<Guard> resume) {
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
            // Already handed the lock: the guard is on its way and unlocks
            // when the cancelled task drops it.
            if (!found) return;
        }
        resume.abort();
    };
    Guard guard = co_await suspend<Guard>(
        [&](Resume<Guard> resume) {
            std::unique_lock l(state->mu);
            if (!state->locked) {
                // Freed between the try and now.
                state->locked = true;
                l.unlock();
                resume(Guard(state));
                return;
            }
            *id = state->next_id++;
            state->queue.push_back({*id, std::move(resume)});
        },
        std::move(on_cancel));
    co_return guard;
}

bool AsyncMutex::is_locked() const {
    std::lock_guard l(state_->mu);
    return state_->locked;
}

std::size_t AsyncMutex::waiters() const {
    std::lock_guard l(state_->mu);
    return state_->queue.size();
}

}  // namespace corv
