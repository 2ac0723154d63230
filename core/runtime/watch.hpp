// A watch channel: one latest value, and receivers that wait for it to change.
//
//   Watch<int> w(0);                  // the sending side; holds the value
//   auto rx = w.subscribe();          // a receiver; has seen the current value
//   w.send(1);
//   while (co_await rx.changed()) use(rx.borrow());
//
// Receivers see the latest value, not every value: several sends between two
// looks count as one change. A send can never slip between a receiver's check
// and its wait (both happen under the channel's lock), so no wake-up is lost.
// When the last `Watch` handle is dropped the channel closes and `changed()`
// gives false once the receiver has seen the final value.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/runtime/suspend.hpp"
#include "core/runtime/task.hpp"

namespace corv {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    struct Waiter {
        std::uint64_t id;
        Resume<bool> resume;
    };
    mutable std::mutex mu;
    T value;
    std::uint64_t version = 0;
    std::uint64_t senders = 0;
    bool closed = false;
    std::uint64_t next_id = 1;
    std::list<Waiter> waiters;

    // Wakes every waiter; called with `mu` held, resumes after unlocking.
    std::vector<Resume<bool>> take_waiters() {
        std::vector<Resume<bool>> out;
        out.reserve(waiters.size());
        for (auto& w : waiters) out.push_back(std::move(w.resume));
        waiters.clear();
        return out;
    }
};

}  // namespace detail

template <class T>
class WatchReceiver {
public:
    // The latest value; does not mark it seen.
    T borrow() const {
        std::lock_guard l(state_->mu);
        return state_->value;
    }
    // The latest value, marked seen.
    T borrow_and_update() {
        std::lock_guard l(state_->mu);
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        std::lock_guard l(state_->mu);
        return state_->version != seen_;
    }
    // Waits for a value newer than the last one seen and marks it seen; true
    // for a change, false when the channel closed with nothing new to see.
    Task<bool> changed() {
        auto state = state_;
        auto id = std::make_shared<std::uint64_t>(0);
        auto on_cancel = [state, id](Resume<bool> resume) {
            {
                std::lock_guard l(state->mu);
                auto& ws = state->waiters;
                for (auto it = ws.begin(); it != ws.end(); ++it) {
                    if (it->id == *id) {
                        ws.erase(it);
                        break;
                    }
                }
            }
            resume.abort();
        };
        bool changed = co_await suspend<bool>(
            [&](Resume<bool> resume) {
                std::unique_lock l(state->mu);
                if (state->version != seen_ || state->closed) {
                    bool fresh = state->version != seen_;
                    l.unlock();
                    resume(fresh);
                    return;
                }
                *id = state->next_id++;
                state->waiters.push_back({*id, std::move(resume)});
            },
            std::move(on_cancel));
        if (changed) {
            std::lock_guard l(state->mu);
            seen_ = state->version;
        }
        co_return changed;
    }

private:
    template <class>
    friend class Watch;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
class Watch {
public:
    explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {
        state_->senders = 1;
    }
    Watch(const Watch& o) : state_(o.state_) {
        std::lock_guard l(state_->mu);
        ++state_->senders;
    }
    Watch& operator=(const Watch& o) {
        Watch copy(o);
        std::swap(state_, copy.state_);
        return *this;
    }
    Watch(Watch&& o) noexcept : state_(std::move(o.state_)) {}
    Watch& operator=(Watch&& o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Watch() {
        if (!state_) return;
        std::vector<Resume<bool>> wake;
        {
            std::lock_guard l(state_->mu);
            if (--state_->senders > 0) return;
            state_->closed = true;
            wake = state_->take_waiters();
        }
        for (auto& r : wake) r(false);
    }

    void send(T value) {
        modify([&](T& v) { v = std::move(value); });
    }
    // Changes the value in place under the channel's lock; counts as a send.
    template <class F>
    void modify(F&& f) {
        std::vector<Resume<bool>> wake;
        {
            std::lock_guard l(state_->mu);
            f(state_->value);
            ++state_->version;
            wake = state_->take_waiters();
        }
        for (auto& r : wake) r(true);
    }
    T get() const {
        std::lock_guard l(state_->mu);
        return state_->value;
    }
    WatchReceiver<T> subscribe() const {
        std::lock_guard l(state_->mu);
        return WatchReceiver<T>(state_, state_->version);
    }
    // How many receivers are parked in `changed()`: a reader counted here has
    // dealt with every value it saw and waits for the next.
    std::size_t waiting() const {
        std::lock_guard l(state_->mu);
        return state_->waiters.size();
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace corv
