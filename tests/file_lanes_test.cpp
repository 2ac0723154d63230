// File lanes: each file's steps in order on the pool, with a few pool
// threads shared by all files.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>

#include "core/net/file_lanes.hpp"
#include "tests/support/eventually.hpp"

namespace corv {
namespace {

// Two threads post the steps of many lanes at once, interleaved, on a pool
// with more threads than the lanes may use; then, once all ran, a few more.
// Every lane sees its steps in the order they were posted, one at a time,
// and never more than the lanes' workers run at once.
TEST(FileLanesTest, EachLaneRunsItsStepsInOrderOnAFewThreads) {
    asio::thread_pool pool(FileLanes::kWorkers + 4);
    auto lanes = std::make_shared<FileLanes>(pool.get_executor());
    constexpr int kLanes = 64;
    constexpr int kSteps = 200;
    struct Seen {
        std::shared_ptr<FileLanes::Lane> lane = std::make_shared<FileLanes::Lane>();
        std::vector<int> order;       // written by the lane's steps only
        std::atomic<int> inside{0};   // steps of this lane running now
        bool overlapped = false;
    };
    std::vector<Seen> seen(kLanes);
    std::atomic<int> running{0}, most{0}, done{0};

    auto step = [&](int lane, int n) {
        return [&, lane, n] {
            auto& s = seen[lane];
            if (s.inside.fetch_add(1) != 0) s.overlapped = true;
            const int now = running.fetch_add(1) + 1;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            s.order.push_back(n);
            std::this_thread::yield();
            running.fetch_sub(1);
            s.inside.fetch_sub(1);
            done.fetch_add(1);
        };
    };
    auto post_all = [&](int first, int last, int from_lane, int lane_step) {
        for (int n = first; n < last; ++n)
            for (int lane = from_lane; lane < kLanes; lane += lane_step) lanes->post(seen[lane].lane, step(lane, n));
    };

    std::thread other([&] { post_all(0, kSteps, 1, 2); });
    post_all(0, kSteps, 0, 2);
    other.join();
    ASSERT_TRUE(test::eventually([&] { return done == kLanes * kSteps; }));
    post_all(kSteps, kSteps + 3, 0, 1);
    ASSERT_TRUE(test::eventually([&] { return done == kLanes * (kSteps + 3); }));

    EXPECT_LE(most.load(), static_cast<int>(FileLanes::kWorkers));
    for (int lane = 0; lane < kLanes; ++lane) {
        const auto& s = seen[lane];
        EXPECT_FALSE(s.overlapped) << lane;
        ASSERT_EQ(s.order.size(), static_cast<std::size_t>(kSteps + 3)) << lane;
        for (int n = 0; n < kSteps + 3; ++n) ASSERT_EQ(s.order[n], n) << "lane " << lane;
    }
    pool.join();
}

}  // namespace
}  // namespace corv
