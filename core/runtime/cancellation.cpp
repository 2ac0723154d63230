/*
 * Keeps a one-way flag and a callback list behind one mutex, shared by copies of a token. cancel
 * sets the flag and takes the list under the lock, then runs the callbacks; on_cancel adds to the
 * list or, once cancelled, runs its callback directly. cancelled builds on that to let a task
 * wait.
 */
#include "core/runtime/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace corv {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(state_->mu);
        // exchange gives the old value, so a second cancel returns here and no callback runs
        // twice.
        if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
        // Run from a local list after unlocking, callbacks may themselves use on_cancel or reset,
        // which lock mu.
        callbacks.swap(state_->callbacks);
    }
    for (auto& [id, fn] : callbacks) fn();
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
    {
        std::lock_guard lock(state_->mu);
        // Checked under mu, where cancel sets the flag, so a callback is either listed before the
        // swap or run below.
        if (!state_->cancelled.load(std::memory_order_relaxed)) {
            auto id = state_->next_id++;
            state_->callbacks.emplace_back(id, std::move(fn));
            return Registration(state_, id);
        }
    }
    fn();
    return Registration();
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        id_ = o.id_;
    }
    return *this;
}

void CancellationToken::Registration::reset() {
    auto s = state_.lock();
    state_.reset();
    if (!s) return;
    std::lock_guard lock(s->mu);
    auto& cbs = s->callbacks;
    // Finds nothing once cancel has swapped the list out; the callback then runs regardless.
    for (auto it = cbs.begin(); it != cbs.end(); ++it) {
        if (it->first == id_) {
            cbs.erase(it);
            break;
        }
    }
}

Task<void> CancellationToken::cancelled() const {
    // The registration is made and dropped on the waiting task's strand; the
    // callback itself may run on any thread and only resumes the task.
    auto registration = std::make_shared<Registration>();
    auto token = *this;
    auto on_cancel = [registration](Resume<Unit> resume) {
        registration->reset();
        resume.abort();
    };
    co_await suspend<Unit>([&](Resume<Unit> resume) { *registration = token.on_cancel([resume] { resume(Unit{}); }); },
                           std::move(on_cancel));
}

}  // namespace corv
