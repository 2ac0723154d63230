// The queue of a download batch: list order, slots, refusals, halting and
// cancelling, against real files.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/digest/digest.hpp"
#include "core/net/batch_queue.hpp"
#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

// A job as the table spells it: "new" (nothing in place), "kept" (in place,
// size given, no digest), "hash" (in place with a digest to check), "out"
// (a destination outside the batch's folder).
DownloadJob make_job(const test::TempDir& dir, const std::string& kind, std::size_t i) {
    const std::string body = "content " + std::to_string(i);
    DownloadJob job{"http://127.0.0.1:1/f" + std::to_string(i), dir / ("f/" + std::to_string(i) + "/x"),
                    std::nullopt, body.size(), dir.path()};
    if (kind == "out") job.path = dir / ("../" + dir.path().filename().string() + "-elsewhere/" + std::to_string(i));
    if (kind == "kept" || kind == "hash") test::write_file(job.path, body);
    if (kind == "hash") job.sha1 = sha1_hex(body);
    return job;
}

// What the queue did, one word per action: for `take` "F3" (fetch job 3),
// "K3" (keep), "H3" (hash), "X3:code" (failed) or "-" (nothing now); for
// `release` and `cancel` nothing.
std::string run(BatchQueue& queue, const std::string& script) {
    std::string out;
    for (char action : script) {
        if (action == 'r') {
            queue.release();
            continue;
        }
        if (action == 'c') {
            queue.cancel();
            continue;
        }
        if (!out.empty()) out += ' ';
        auto taken = queue.take();
        if (!taken) {
            out += '-';
            continue;
        }
        const auto i = std::to_string(taken->index);
        switch (taken->step) {
        case BatchQueue::Step::Keep: out += "K" + i; break;
        case BatchQueue::Step::Fetch: out += "F" + i; break;
        case BatchQueue::Step::Hash: out += "H" + i; break;
        case BatchQueue::Step::Failed: out += "X" + i + ":" + std::string(taken->error->code()); break;
        }
    }
    return out;
}

TEST(BatchQueueTest, JobsAreHandedOutInOrderWithinTheirSlots) {
    struct Case {
        const char* name;
        std::vector<std::string> jobs;
        std::size_t slots;
        std::string script;  // t: take, r: release, c: cancel
        std::string taken;
        std::size_t handed_out;
        bool halted;
        // The jobs `before_fetch` was called with, in order, when the row
        // looks at them; the one it refuses, if any.
        std::optional<std::string> told = std::nullopt;
        std::optional<std::size_t> refused = std::nullopt;
    };
    const std::vector<Case> cases{
        {"slots fill in list order, a release lets one more in", {"new", "new", "new", "new"}, 2, "tttrtt",
         "F0 F1 - F2 -", 3, false},
        {"a file in place takes no slot", {"kept", "new", "kept", "new"}, 1, "tttrtt", "K0 F1 - K2 F3", 4, false},
        {"a file to hash holds a slot", {"hash", "new"}, 1, "ttrt", "H0 - F1", 2, false},
        {"the end of the list", {"new"}, 8, "tt", "F0 -", 1, false},
        {"a refused destination halts the queue", {"new", "out", "new"}, 8, "ttrtt", "F0 X1:invalid_data - -", 2,
         true},
        {"cancelled: what would need a request fails, what stays stays", {"kept", "hash", "new", "new"}, 8, "cttttt",
         "K0 H1 X2:cancelled - -", 3, true},
        {"each file to fetch is told before it is handed out", {"kept", "new", "hash", "new"}, 8, "tttt",
         "K0 F1 H2 F3", 4, false, "1 3"},
        {"a file to fetch refused when told fails and halts the queue", {"new", "new", "new"}, 8, "ttt",
         "F0 X1:io -", 2, true, "0 1", 1},
        {"cancelled: a file found missing is told all the same", {"kept", "new"}, 8, "ctt", "K0 X1:cancelled", 2, true,
         "1"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        std::vector<DownloadJob> jobs;
        for (std::size_t i = 0; i < c.jobs.size(); ++i) jobs.push_back(make_job(dir, c.jobs[i], i));
        std::string told;
        BatchQueue queue(jobs, c.slots, [&](const DownloadJob& job) -> Status {
            const auto i = static_cast<std::size_t>(&job - jobs.data());
            told += (told.empty() ? "" : " ") + std::to_string(i);
            if (c.refused == i) return io_error_at(job.path, IoError::from_errno(EACCES));
            return {};
        });
        EXPECT_EQ(run(queue, c.script), c.taken) << c.name;
        EXPECT_EQ(queue.state().handed_out, c.handed_out) << c.name;
        EXPECT_EQ(queue.state().halted, c.halted) << c.name;
        if (c.told) {
            EXPECT_EQ(told, *c.told) << c.name;
        }
    }
}

// Two queues drawing from one limit: a queue hands out a job only while a
// permit is free and nobody waits for one, a file in place gives its permit
// back at once, and a release gives it back to whoever waits.
TEST(BatchQueueTest, QueuesSharingALimitHandOutOnlyWithinIt) {
    test::TempDir dir;
    std::vector<DownloadJob> a{make_job(dir, "new", 0), make_job(dir, "kept", 1), make_job(dir, "new", 2),
                               make_job(dir, "new", 3)};
    std::vector<DownloadJob> b{make_job(dir, "new", 10), make_job(dir, "new", 11)};
    auto limit = std::make_shared<AsyncSemaphore>(2);
    BatchQueue first(a, 8, {}, limit);
    BatchQueue second(b, 8, {}, limit);

    EXPECT_EQ(run(first, "t"), "F0");
    EXPECT_EQ(run(second, "t"), "F0");
    // Both permits held: neither queue hands out, not even a file in place.
    EXPECT_EQ(run(first, "t"), "-");
    EXPECT_EQ(limit->available(), 0u);
    // A release frees one: the file in place takes it and gives it back.
    EXPECT_EQ(run(second, "rt"), "F1");
    EXPECT_EQ(run(first, "t"), "-");
    EXPECT_EQ(run(second, "r"), "");
    EXPECT_EQ(run(first, "tt"), "K1 F2");
    EXPECT_EQ(limit->available(), 0u);

    // A permit given back goes to a task waiting for one before any queue.
    std::optional<AsyncSemaphore::Permit> waited;
    Runtime rt;
    auto waiter = std::async(std::launch::async, [&] { waited.emplace(rt.block_on(limit->acquire())); });
    ASSERT_TRUE(test::eventually([&] { return limit->waiters() == 1; }));
    EXPECT_EQ(run(first, "rt"), "-");
    ASSERT_EQ(waiter.wait_for(test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(run(first, "t"), "-");
    waited.reset();
    EXPECT_EQ(run(first, "t"), "F3");
    EXPECT_EQ(run(first, "rr"), "");
    EXPECT_EQ(limit->available(), 2u);
}

// The folder of a file to fetch exists once its job is handed out; the
// folder of a refused job, and anything past the halt, is never made.
TEST(BatchQueueTest, OnlyAFetchCreatesItsFolder) {
    test::TempDir dir;
    std::vector<DownloadJob> jobs{make_job(dir, "new", 0), make_job(dir, "out", 1), make_job(dir, "new", 2)};
    BatchQueue queue(jobs, 8);
    EXPECT_EQ(run(queue, "ttt"), "F0 X1:invalid_data -");
    EXPECT_TRUE(fs::is_directory(jobs[0].path.parent_path()));
    EXPECT_FALSE(fs::exists(jobs[1].path.parent_path()));
    EXPECT_FALSE(fs::exists(jobs[2].path.parent_path()));
}

}  // namespace
}  // namespace corv
