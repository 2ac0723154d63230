// The runtime's own primitives: cancellation races, the fair async mutex, the
// watch channel, bounded parallelism and the blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/fs/blocking.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/limited.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"
#include "core/runtime/watch.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace corv {
namespace {

using corv::test::eventually;

using namespace std::chrono_literals;



// Checks coroutine primitives by running small tasks on a real Runtime and watching them through
// shared probes and counters. A test calls block_on directly when the operation ends by itself,
// and moves that call to a std::async thread when the test thread has to cancel, send or close
// while the task is running. The test thread polls with eventually until the task has reached the
// wanted state, and only then acts. Waits on futures are bounded by kHangGuard, so a lost wake-up
// shows as a failed assertion. The crowd tests instead spawn thousands of tasks, and the last one
// to finish fulfils a promise.
Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Shared between the test thread and a coroutine on the runtime, hence the atomics. The test owns
// it through a shared_ptr, so the flags can still be read after the coroutine frame is gone.
struct Probe {
    std::atomic<bool> started{false};
    std::atomic<bool> unwound{false};
};

// Parks on a watch that never changes; notes its start and its unwinding.
Task<Result<int>> park_forever(std::shared_ptr<Probe> probe, WatchReceiver<int> rx) {
    // The destructor runs when the frame is destroyed at a suspension point as well as on a normal
    // return, which makes a teardown visible. The raw pointer stays valid because the probe
    // parameter belongs to the same frame and is destroyed after the locals.
    struct Unwind {
        Probe* p;
        ~Unwind() { p->unwound = true; }
    } unwind{probe.get()};
    // Set after the guard object exists, so a test that has seen `started` can count on `unwound`
    // being set later.
    probe->started = true;
    // Would also return if the sender went away, so the tests keep their Watch alive until the
    // race is over.
    co_await rx.changed();
    co_return 1;
}

// Ends without suspending. `started` therefore tells whether the body ran at all, which is what
// the race against an already cancelled token has to rule out.
Task<Result<int>> answer(std::shared_ptr<Probe> probe) {
    probe->started = true;
    co_return 42;
}

TEST(CancellationTokenTest, ClonesShareOneFlagAndCallbacksRunOnce) {
    CancellationToken token;
    CancellationToken clone = token;
    int calls = 0;
    // The returned registration has to be kept: letting go of it removes the callback, as
    // `dropped` shows below.
    auto reg = token.on_cancel([&] { ++calls; });
    CancellationToken other;
    // Adds 100 so that a removed callback that still runs cannot be mistaken for the first one:
    // the total would be 101, not 1.
    auto dropped = clone.on_cancel([&] { calls += 100; });
    dropped.reset();
    EXPECT_FALSE(clone.is_cancelled());
    clone.cancel();
    // The second cancel must find nothing left to run, so `calls` stays at 1.
    clone.cancel();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(other.is_cancelled());
    EXPECT_EQ(calls, 1);
    // Registering on a cancelled token runs the callback at once.
    auto late = token.on_cancel([&] { ++calls; });
    // One call from the first cancel plus one from the late registration; the callback in `reg` is
    // not run again.
    EXPECT_EQ(calls, 2);
}

TEST(CancellationTokenTest, ResettingMeansAFreshTokenForLaterWork) {
    // What the install token slot does: cancel the current token, keep a new one.
    CancellationToken current;
    CancellationToken taken_before = current;
    current.cancel();
    // Assignment makes `current` refer to a new flag and leaves the old one alone, so the copy
    // taken earlier stays cancelled.
    current = CancellationToken();
    CancellationToken taken_after = current;
    EXPECT_TRUE(taken_before.is_cancelled());
    EXPECT_FALSE(taken_after.is_cancelled());
}

TEST(RaceTest, CancelledBeforeStartNeverRunsTheOperation) {
    Runtime rt;
    CancellationToken token;
    token.cancel();
    auto probe = std::make_shared<Probe>();
    auto r = rt.block_on(race(token, answer(probe)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "cancelled");
    EXPECT_FALSE(probe->started);
}

TEST(RaceTest, AnOperationThatEndsFirstGivesItsResult) {
    Runtime rt;
    CancellationToken token;
    auto probe = std::make_shared<Probe>();
    auto r = rt.block_on(race(token, answer(probe)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 42);
}

// block_on occupies its thread until the race ends, so it runs under std::async and leaves this
// thread free to cancel.
TEST(RaceTest, CancellingDuringAWaitTearsTheOperationDownBeforeReturning) {
    Runtime rt;
    CancellationToken token;
    Watch<int> never(0);
    auto probe = std::make_shared<Probe>();
    auto fut = std::async(std::launch::async, [&] { return rt.block_on(race(token, park_forever(probe, never.subscribe()))); });
    // Without this wait the cancel could come before the start, and the test would repeat the
    // cancelled-before-start case.
    ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
    token.cancel();
    ASSERT_EQ(fut.wait_for(corv::test::kHangGuard), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "cancelled");
    // Structured: the parked operation was unwound before the race returned.
    EXPECT_TRUE(probe->unwound);
}

Task<Result<int>> lock_and_hold(AsyncMutex* m, std::shared_ptr<Probe> probe) {
    probe->started = true;
    auto guard = co_await m->lock();
    co_return 7;
}

// The mutex is held by the test itself, so the racing task can do nothing but queue. That makes
// its removal from the queue observable through waiters().
TEST(RaceTest, ACancelledLockWaiterLeavesTheQueueAndNeverGetsTheLock) {
    Runtime rt;
    AsyncMutex m;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder.has_value());
    CancellationToken token;
    auto probe = std::make_shared<Probe>();
    auto fut = std::async(std::launch::async, [&] { return rt.block_on(race(token, lock_and_hold(&m, probe))); });
    // Waits for the queue length and not for `started`, because that flag is set before lock() is
    // called and does not prove that the task is queued.
    ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
    token.cancel();
    ASSERT_EQ(fut.wait_for(corv::test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(fut.get().error().code(), "cancelled");
    EXPECT_EQ(m.waiters(), 0u);
    // If the cancelled waiter were still queued, this release would hand the lock to a task that
    // no longer exists and the mutex would stay locked.
    holder.reset();
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock().has_value());
}

Task<Result<int>> nested_race(CancellationToken inner, CancellationToken outer_marker, WatchReceiver<int> rx,
                              std::shared_ptr<Probe> probe) {
    (void)outer_marker;
    // The inner token is not cancelled by the test, so the inner race can end only by being torn
    // down from outside.
    co_return co_await race(inner, park_forever(probe, rx));
}

TEST(RaceTest, CancellingAnOuterRaceReachesAnInnerOne) {
    Runtime rt;
    CancellationToken outer, inner;
    Watch<int> never(0);
    auto probe = std::make_shared<Probe>();
    auto fut = std::async(std::launch::async, [&] {
        return rt.block_on(race(outer, nested_race(inner, outer, never.subscribe(), probe)));
    });
    ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
    outer.cancel();
    ASSERT_EQ(fut.wait_for(corv::test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(fut.get().error().code(), "cancelled");
    // The parked coroutine sits two races deep; its unwinding shows that the teardown went through
    // the inner race.
    EXPECT_TRUE(probe->unwound);
    // Teardown works by unwinding the inner race, not by cancelling its token, which other work
    // could be sharing.
    EXPECT_FALSE(inner.is_cancelled());
}

// The vector has no lock of its own. The guard lives to the end of the coroutine, so each append
// is covered by the mutex.
Task<void> take_in_turn(AsyncMutex* m, int index, std::shared_ptr<std::vector<int>> order) {
    auto guard = co_await m->lock();
    order->push_back(index);  // under the lock
}

TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
    Runtime rt;
    AsyncMutex m;
    auto order = std::make_shared<std::vector<int>>();
    auto holder = m.try_lock();
    constexpr int kWaiters = 50;
    for (int i = 0; i < kWaiters; ++i) {
        rt.spawn(take_in_turn(&m, i, order), "waiter");
        // Each waiter is queued before the next one is started.
        ASSERT_TRUE(eventually([&] { return m.waiters() == static_cast<std::size_t>(i + 1); }));
    }
    holder.reset();
    // Relies on the lock passing from one waiter straight to the next: it reads as free only after
    // the fiftieth task, and `order` can then be read without the lock.
    ASSERT_TRUE(eventually([&] { return !m.is_locked(); }));
    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    EXPECT_EQ(*order, expected);
}

// Passed to the tasks as a raw pointer, so it must outlive them, and `total` has to be set before
// the first spawn. `counter` is deliberately not atomic: a lock that lets two tasks in could lose
// increments.
struct Crowd {
    AsyncMutex mutex;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    long counter = 0;  // guarded by `mutex` alone
    std::atomic<int> finished{0};
    std::promise<void> all_done;
    int total = 0;
};

Task<void> crowd_member(Crowd* c) {
    {
        auto guard = co_await c->mutex.lock();
        // exchange returns the previous value, so true means another task was already between lock
        // and unlock.
        if (c->inside.exchange(true)) ++c->overlaps;
        co_await yield();  // hold the lock across a suspension
        ++c->counter;
        // Cleared while the lock is still held; after the release it could wipe out the flag of
        // the next holder.
        c->inside = false;
    }
    // The inner block has released the lock by now, so the test may expect an unlocked mutex once
    // all are done. Each increment gives a different number, so exactly one task sees `total` and
    // set_value, which throws on a second call, runs once.
    if (++c->finished == c->total) c->all_done.set_value();
}

TEST(AsyncMutexTest, ThousandsOfTasksThroughOneLock) {
    Runtime rt(RuntimeOptions{4, 2});
    Crowd crowd;
    crowd.total = 5000;
    auto done = crowd.all_done.get_future();
    for (int i = 0; i < crowd.total; ++i) rt.spawn(crowd_member(&crowd), "crowd");
    ASSERT_EQ(done.wait_for(corv::test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(crowd.counter, crowd.total);
    EXPECT_EQ(crowd.overlaps, 0);
    EXPECT_FALSE(crowd.mutex.is_locked());
}

// An hour is far longer than the test, so a race around it ends through the cancel or not at all.
Task<Result<int>> sleep_long() {
    co_await sleep_for(1h);
    co_return 0;
}

struct RaceCrowd {
    std::atomic<int> cancelled{0};
    std::atomic<int> finished{0};
    std::promise<void> all_done;
    int total = 0;
};

Task<void> race_member(RaceCrowd* c, CancellationToken token) {
    auto r = co_await race(token, sleep_long());
    // Counted before `finished`, so when the promise is fulfilled every cancelled race is already
    // in the count.
    if (!r.ok() && r.error().code() == "cancelled") ++c->cancelled;
    if (++c->finished == c->total) c->all_done.set_value();
}

TEST(RaceTest, ThousandsOfRacesEndWithOneCancel) {
    Runtime rt(RuntimeOptions{4, 2});
    CancellationToken token;
    RaceCrowd crowd;
    crowd.total = 3000;
    auto done = crowd.all_done.get_future();
    for (int i = 0; i < crowd.total; ++i) rt.spawn(race_member(&crowd, token), "race");
    std::this_thread::sleep_for(10ms);  // let some of them park; the rest see the token first
    token.cancel();
    ASSERT_EQ(done.wait_for(corv::test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(crowd.cancelled, crowd.total);
}

// Looks at the current value before waiting, so a receiver that subscribes after the last send
// returns at once. Intermediate values may be skipped: seeing 0, 17 and then 1000 is a valid run.
Task<int> follow_to(WatchReceiver<int> rx, int last) {
    int seen = rx.borrow_and_update();
    while (seen != last) {
        if (!co_await rx.changed()) break;
        seen = rx.borrow_and_update();
    }
    co_return seen;
}

TEST(WatchTest, AReceiverAlwaysEndsOnTheLatestValue) {
    Runtime rt(RuntimeOptions{4, 2});
    // Sends race the receiver's check-then-wait from another thread; a lost
    // wake-up leaves the receiver parked and trips the guard.
    for (int round = 0; round < 200; ++round) {
        Watch<int> w(0);
        // subscribe() is evaluated on the other thread, so it may fall before, among or after the
        // sends.
        auto fut = std::async(std::launch::async, [&] { return rt.block_on(follow_to(w.subscribe(), 1000)); });
        for (int v = 1; v <= 1000; ++v) w.send(v);
        ASSERT_EQ(fut.wait_for(corv::test::kHangGuard), std::future_status::ready) << "round " << round;
        EXPECT_EQ(fut.get(), 1000);
    }
}

// Sends i and waits for its echo before sending i + 1, so at most one value is in flight per
// direction. The value is compared before each wait because the echo may already be there. Returns
// -1 if the channel closes early.
Task<int> ping(Watch<int>* out, WatchReceiver<int> in, int rounds) {
    for (int i = 1; i <= rounds; ++i) {
        out->send(i);
        while (in.borrow() != i) {
            if (!co_await in.changed()) co_return -1;
        }
    }
    co_return rounds;
}

Task<void> pong(Watch<int>* out, WatchReceiver<int> in, int rounds) {
    for (int i = 1; i <= rounds; ++i) {
        // Comparing with `!=` is enough because ping does not move past i until i is echoed; a
        // skipped value would leave this loop waiting for good.
        while (in.borrow() != i) {
            if (!co_await in.changed()) co_return;
        }
        out->send(i);
    }
}

TEST(WatchTest, PingPongNeverLosesAWakeUp) {
    Runtime rt(RuntimeOptions{4, 2});
    Watch<int> a(0), b(0);
    constexpr int kRounds = 20000;
    rt.spawn(pong(&b, a.subscribe(), kRounds), "pong");
    auto fut = std::async(std::launch::async, [&] { return rt.block_on(ping(&a, b.subscribe(), kRounds)); });
    ASSERT_EQ(fut.wait_for(corv::test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(fut.get(), kRounds);
}

Task<std::vector<int>> drain(WatchReceiver<int> rx) {
    std::vector<int> seen;
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    co_return seen;
}

TEST(WatchTest, ClosingWakesReceiversAfterTheFinalValue) {
    Runtime rt;
    // Held in an optional so that the test can destroy the sender in the middle.
    std::optional<Watch<int>> w(std::in_place, 0);
    auto rx = w->subscribe();
    EXPECT_FALSE(rx.has_changed());
    w->send(5);
    EXPECT_TRUE(rx.has_changed());
    auto fut = std::async(std::launch::async, [&] { return rt.block_on(drain(rx)); });
    // Gives the drain time to take the 5 and park. If it is slower, the close comes first and the
    // pending 5 must still be delivered before changed() gives false.
    std::this_thread::sleep_for(5ms);
    w.reset();  // the last sender goes: the channel closes
    ASSERT_EQ(fut.wait_for(corv::test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(fut.get(), std::vector<int>{5});
}

struct LimitedProbe {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::vector<std::size_t> started;  // on the bodies' strand
};

TEST(RunLimitedTest, StartsInOrderWithAtMostTheLimitRunning) {
    Runtime rt(RuntimeOptions{4, 2});
    auto probe = std::make_shared<LimitedProbe>();
    // The body is a lambda coroutine: `probe` lives in the closure, not in the coroutine frame, so
    // it is valid only as long as the closure is kept.
    rt.block_on(run_limited(40, 8, CancellationToken(), [probe](std::size_t i) -> Task<void> {
        probe->started.push_back(i);
        int now = ++probe->running;
        int peak = probe->peak.load();
        // Raises the peak to `now` without losing a higher one. A failed exchange reloads `peak`:
        // with now = 5, a peak of 3 is replaced, while a 6 stored meanwhile ends the loop.
        while (now > peak && !probe->peak.compare_exchange_weak(peak, now)) {
        }
        // Sleeps 1, 2, 3, 1, ... ms, so bodies finish out of their starting order and slots come
        // free unevenly.
        co_await sleep_for(std::chrono::milliseconds(1 + i % 3));
        --probe->running;
    }));
    ASSERT_EQ(probe->started.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(probe->started[i], i);
    EXPECT_LE(probe->peak.load(), 8);
    // A purely sequential run would satisfy the upper limit too; this shows that bodies really
    // overlap.
    EXPECT_GE(probe->peak.load(), 2);
}

TEST(RunLimitedTest, NothingStartsOnceStopped) {
    Runtime rt;
    CancellationToken stop;
    auto count = std::make_shared<std::atomic<int>>(0);
    rt.block_on(run_limited(100, 4, stop, [count, stop](std::size_t i) -> Task<void> {
        ++*count;
        // Cancels from inside the sixth body. Bodies 0 to 5 have been counted by then, which gives
        // the lower bound of 6.
        if (i == 5) stop.cancel();
        co_return;
    }));
    // Up to the limit may be under way when the stop comes; none after.
    EXPECT_GE(count->load(), 6);
    EXPECT_LE(count->load(), 6 + 4);
}

TEST(BlockingPoolTest, RunsTheClosureAndGivesItsResult) {
    Runtime rt;
    auto main_thread = std::this_thread::get_id();
    auto r = rt.block_on(run_blocking_fs([&]() -> Result<std::thread::id> { return std::this_thread::get_id(); }));
    ASSERT_TRUE(r.ok());
    EXPECT_NE(*r, main_thread);
    // An error returned by the closure has to arrive unchanged, unlike an exception, which is
    // turned into an io error.
    auto failing = rt.block_on(run_blocking_fs([]() -> Result<int> { return CoreError::invalid_data("nope"); }));
    ASSERT_FALSE(failing.ok());
    EXPECT_EQ(failing.error().message(), "invalid data: nope");
}

// What a closure or a task may throw, and the text it is reported with.
struct Thrown {
    const char* name;
    std::function<void()> raise;
    std::string text;
};
// A thrown int has no what(), so a fixed text stands in for it.
const std::vector<Thrown> kThrown{
    {"a standard exception", [] { throw std::runtime_error("boom"); }, "boom"},
    {"anything else", [] { throw 42; }, "unknown exception"},
};

TEST(BlockingPoolTest, AClosureThatThrowsGivesIoWithAnEmptyPath) {
    Runtime rt;
    for (const auto& c : kThrown) {
        auto r = rt.block_on(run_blocking_fs([&]() -> Result<int> {
            c.raise();
            return 0;
        }));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Io) << c.name;
        EXPECT_EQ(r.error().code(), "io") << c.name;
        // The gap before the colon is where a path would be; the pool knows none for an arbitrary
        // closure.
        EXPECT_EQ(r.error().message(), "io error at : " + c.text) << c.name;
        EXPECT_TRUE(r.error().path().empty()) << c.name;
    }
}

// The co_return makes this a coroutine, so the exception comes out when the task runs and not when
// it is created. The function is taken by value so that it lives in the frame.
Task<void> raising(std::function<void()> raise) {
    raise();
    co_return;
}

TEST(RuntimeTest, ATaskThatThrowsIsLoggedWithItsNameAndText) {
    for (const auto& c : kThrown) {
        // Created before the runtime, so it is destroyed after it and still captures while the
        // runtime shuts down.
        test::LogCapture log;
        Runtime rt;
        rt.spawn(raising(c.raise), "raiser");
        ASSERT_TRUE(eventually([&] { return !log.matching("task failed").empty(); })) << c.name;
        const auto line = log.matching("task failed").front();
        EXPECT_NE(line.find("raiser"), std::string::npos) << line;
        EXPECT_NE(line.find(c.text), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace corv
