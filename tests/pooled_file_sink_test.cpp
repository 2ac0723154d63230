// The sink of a download batch: pieces hashed and written in order off the
// calling thread, and transfers held back while their bodies run ahead of
// the writing.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "core/digest/digest.hpp"
#include "core/net/pooled_file_sink.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv {
namespace {

using corv::test::random_bytes;

struct Fixture {
    test::TempDir dir;
    std::atomic<int> woken{0};
    std::shared_ptr<BodyBacklog> backlog = std::make_shared<BodyBacklog>([this] { ++woken; });

    DownloadJob job(const std::string& name, const std::string& body) {
        return DownloadJob{"u", dir / name, sha1_hex(body), body.size(), dir.path()};
    }
};

// Hands `body` to the sink in pieces of `step`, as the transfer thread does:
// a sink that is not ready is asked again once it woke the thread.
void deliver(PooledFileSink& sink, Fixture& f, const std::string& body, std::size_t step) {
    for (std::size_t at = 0; at < body.size(); at += step) {
        while (!sink.ready()) {
            const int woken = f.woken;
            ASSERT_TRUE(test::eventually([&] { return f.woken > woken || sink.ready(); }));
        }
        ASSERT_TRUE(sink.on_data(body.data() + at, std::min(step, body.size() - at)));
    }
}

// Bodies small, empty and far larger than what is held back, several at once
// on a real pool: each is written whole, in order, and verified.
TEST(PooledFileSinkTest, BodiesAreWrittenWholeAndInOrder) {
    Fixture f;
    asio::thread_pool pool(2);
    auto lanes = std::make_shared<FileLanes>(pool.get_executor());
    const std::vector<std::string> bodies{random_bytes(5, 1), "", random_bytes(PooledFileSink::kPiece, 2),
                                          random_bytes(9 * BodyBacklog::kAheadOfFile + 77, 3), random_bytes(300000, 4)};
    std::vector<std::promise<AttemptResult>> results(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        auto job = f.job("f" + std::to_string(i), bodies[i]);
        PooledFileSink sink(job, lanes, f.backlog);
        EXPECT_TRUE(sink.on_head(ResponseHead{200, {}, "u"}));
        deliver(sink, f, bodies[i], 16 * 1024 + 1);
        sink.finish(true, [&, job, i](TempFileSink& file) { results[i].set_value(file.settle(job, ResponseHead{200, {}, "u"})); });
    }
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        auto result = results[i].get_future().get();
        ASSERT_TRUE(result.ok()) << i << ": " << result.error().error.message();
        EXPECT_EQ(test::read_file(f.dir / ("f" + std::to_string(i))), bodies[i]) << i;
    }
    EXPECT_TRUE(test::part_files(f.dir.path()).empty());
}

// With the pool stopped, a file's transfer is held once a file's worth is
// waiting, and all of them once the batch's worth is; the writing that makes
// room wakes the transfer thread once.
TEST(PooledFileSinkTest, ABodyFarAheadOfItsWritingHoldsItsTransfer) {
    Fixture f;
    asio::io_context pool;  // runs only when the test says so
    auto lanes = std::make_shared<FileLanes>(pool.get_executor());
    const std::string body = random_bytes(2 * BodyBacklog::kAheadOfFile, 5);
    const std::size_t step = 10000;
    std::vector<std::unique_ptr<PooledFileSink>> sinks;
    auto fill = [&](PooledFileSink& sink) {
        std::size_t at = 0;
        while (sink.ready()) {
            ASSERT_LT(at, body.size());
            ASSERT_TRUE(sink.on_data(body.data() + at, step));
            at += step;
        }
        // Held with a file's worth handed on, not much more.
        EXPECT_GE(at, BodyBacklog::kAheadOfFile);
        EXPECT_LT(at, BodyBacklog::kAheadOfFile + PooledFileSink::kPiece + step);
    };
    auto job = f.job("big", body);
    const std::size_t files = BodyBacklog::kAheadOfBatch / BodyBacklog::kAheadOfFile;
    for (std::size_t i = 0; i < files; ++i) {
        sinks.push_back(std::make_unique<PooledFileSink>(job, lanes, f.backlog));
        fill(*sinks.back());
        if (testing::Test::HasFatalFailure()) return;
    }
    // The batch's worth is waiting: a fresh file is held before its first byte.
    PooledFileSink fresh(job, lanes, f.backlog);
    EXPECT_FALSE(fresh.ready());
    EXPECT_EQ(f.woken, 0);

    pool.run();
    EXPECT_EQ(f.woken, 1);
    EXPECT_TRUE(fresh.ready());
    for (auto& sink : sinks) EXPECT_TRUE(sink->ready());
}

// The end of a transfer that failed: what was gathered is not written, and
// the file is handed on as it stands. Without a pool, it all happens at once.
TEST(PooledFileSinkTest, TheRestOfAFailedBodyIsNotWritten) {
    Fixture f;
    const std::string body = random_bytes(1000, 6);
    auto job = f.job("f", body);
    PooledFileSink sink(job, nullptr, f.backlog);
    ASSERT_TRUE(sink.on_data(body.data(), body.size()));
    bool has_file = true;
    sink.finish(false, [&](TempFileSink& file) { has_file = file.has_file(); });
    EXPECT_FALSE(has_file);
    EXPECT_TRUE(test::part_files(f.dir.path()).empty());
}

}  // namespace
}  // namespace corv
