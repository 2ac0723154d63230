// A sign-in clock that moves only when told, so the polling schedule of the
// Microsoft sign-in runs without real waits. In auto mode every sleep jumps
// the clock to its end at once (and is recorded); in manual mode sleepers
// wait for `advance`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/accounts/microsoft_clock.hpp"
#include "core/runtime/suspend.hpp"

namespace corv::test {

class ManualClock final : public accounts::SignInClock {
public:
    // The wall clock starts at an arbitrary fixed time; the monotonic one at its epoch.
    explicit ManualClock(bool auto_advance) : auto_advance_(auto_advance) {}

    std::uint64_t now_ms() override {
        std::lock_guard l(mu_);
        return wall_ms_;
    }
    Instant monotonic() override {
        std::lock_guard l(mu_);
        return Instant{} + elapsed_;
    }
    Task<void> sleep(std::chrono::milliseconds d) override {
        Unit slept = co_await park(d);
        (void)slept;
    }

    void set_wall_ms(std::uint64_t ms) {
        std::lock_guard l(mu_);
        wall_ms_ = ms;
    }
    void advance(std::chrono::milliseconds d) {
        std::vector<Resume<Unit>> due;
        {
            std::lock_guard l(mu_);
            elapsed_ += d;
            wall_ms_ += static_cast<std::uint64_t>(d.count());
            for (auto it = sleepers_.begin(); it != sleepers_.end();) {
                if (it->until <= elapsed_) {
                    due.push_back(it->resume);
                    it = sleepers_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& r : due) r(Unit{});
    }
    // Waits until `n` tasks sleep on the clock (hang guard only).
    bool wait_for_sleepers(std::size_t n) {
        std::unique_lock l(mu_);
        return changed_.wait_for(l, std::chrono::seconds(60), [&] { return sleepers_.size() >= n; });
    }
    std::size_t sleepers() {
        std::lock_guard l(mu_);
        return sleepers_.size();
    }
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard l(mu_);
        return sleeps_;
    }

private:
    // Not a coroutine: the callbacks own what they use, and no temporary of
    // theirs lives inside a co_await expression of the caller.
    Task<Unit> park(std::chrono::milliseconds d) {
        auto id = std::make_shared<std::uint64_t>(0);
        return suspend<Unit>(
            [this, d, id](Resume<Unit> resume) {
                std::unique_lock l(mu_);
                sleeps_.push_back(d);
                if (auto_advance_ || d <= std::chrono::milliseconds(0)) {
                    elapsed_ += d;
                    wall_ms_ += static_cast<std::uint64_t>(d.count());
                    l.unlock();
                    changed_.notify_all();
                    resume(Unit{});
                    return;
                }
                *id = next_id_++;
                sleepers_.push_back({*id, elapsed_ + d, resume});
                l.unlock();
                changed_.notify_all();
            },
            [this, id](Resume<Unit> resume) {
                {
                    std::lock_guard l(mu_);
                    sleepers_.remove_if([&](const Sleeper& s) { return s.id == *id; });
                }
                changed_.notify_all();
                resume.abort();
            });
    }

    struct Sleeper {
        std::uint64_t id;
        std::chrono::milliseconds until;
        Resume<Unit> resume;
    };
    std::mutex mu_;
    std::condition_variable changed_;
    bool auto_advance_;
    std::uint64_t wall_ms_ = 1'700'000'000'000;
    std::chrono::milliseconds elapsed_{0};
    std::uint64_t next_id_ = 1;
    std::list<Sleeper> sleepers_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace corv::test
