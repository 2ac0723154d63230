#include "core/net/file_lanes.hpp"

#include <thread>

#include <asio/post.hpp>

namespace corv {

void FileLanes::post(const std::shared_ptr<Lane>& lane, std::function<void()> step) {
    {
        std::lock_guard l(mu_);
        lane->steps_.push_back(std::move(step));
        if (lane->queued_) return;
        lane->queued_ = true;
        ready_.push_back(lane);
        waiting_.store(ready_.size(), std::memory_order_release);
        // A thread at work calls in the others itself.
        if (workers_ > 0) return;
        ++workers_;
    }
    asio::post(pool_, [self = shared_from_this()] { self->work(); });
}

// On a pool thread: one lane's steps at a time, while lanes wait. A lane is
// in the ready list at most once and with one thread at most, so its steps
// run in order.
void FileLanes::work() {
    using clock = std::chrono::steady_clock;
    bool idle = false;
    clock::time_point idle_since{};
    for (;;) {
        if (waiting_.load(std::memory_order_acquire) == 0) {
            const auto now = clock::now();
            if (!idle) {
                idle = true;
                idle_since = now;
            }
            if (now - idle_since < kLinger) {
                std::this_thread::yield();
                continue;
            }
        }
        std::shared_ptr<Lane> lane;
        std::deque<std::function<void()>> steps;
        bool helper;
        {
            std::lock_guard l(mu_);
            if (ready_.empty()) {
                --workers_;
                return;
            }
            lane = std::move(ready_.front());
            ready_.pop_front();
            waiting_.store(ready_.size(), std::memory_order_release);
            steps.swap(lane->steps_);
            helper = ready_.size() >= workers_ && workers_ < kWorkers;
            if (helper) ++workers_;
        }
        if (helper) asio::post(pool_, [self = shared_from_this()] { self->work(); });
        idle = false;
        for (auto& step : steps) step();
        std::lock_guard l(mu_);
        if (lane->steps_.empty()) {
            lane->queued_ = false;
        } else {
            ready_.push_back(std::move(lane));
            waiting_.store(ready_.size(), std::memory_order_release);
        }
    }
}

}  // namespace corv
