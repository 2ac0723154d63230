// A value behind its own short lock. Handlers take one such lock at a time,
// copy what they need and let go before any network or window operation, so
// there is no lock order to respect and nothing waits on a slow holder.
#pragma once

#include <mutex>
#include <utility>

namespace corv::app {

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Runs `fn` on the value with the lock held; gives what `fn` gives.
    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard guard(mutex_);
        return std::forward<F>(fn)(value_);
    }
    template <class F>
    decltype(auto) with(F&& fn) const {
        std::lock_guard guard(mutex_);
        return std::forward<F>(fn)(value_);
    }

    T copy() const {
        std::lock_guard guard(mutex_);
        return value_;
    }

    void replace(T value) {
        std::lock_guard guard(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace corv::app
