// The completion report of a download batch: counts, progress, tally, the
// first failure and the end of the batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/batch_report.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv {
namespace {

// Drives a BatchReport by hand, with no download running, and checks what it sends and answers.
// Recorded keeps the progress events that reach the sink, and counts turns each into four numbers
// to compare. The calls follow the order of a batch: start, ended for each job, over to ask
// whether it is done, and last outcome, on the moved report.
struct Recorded {
    std::vector<ProgressEvent> events;
    ProgressSink sink() {
        // The sink holds this object's address, so the Recorded must stay in place while the
        // report can still send.
        return ProgressSink([this](const ProgressEvent& e) { events.push_back(e); });
    }
};

std::vector<std::uint64_t> counts(const ProgressEvent& e) {
    return {e.done_files, e.total_files, e.done_bytes, e.total_bytes};
}

TEST(BatchReportTest, SuccessesAreCountedUntilTheFirstFailure) {
    test::TempDir dir;
    test::write_file(dir / "sizeless", std::string(123, 'x'));
    std::vector<DownloadJob> jobs{
        {"u0", dir / "a", std::nullopt, 10, dir.path()},
        {"u1", dir / "sizeless", std::nullopt, std::nullopt, dir.path()},
        {"u2", dir / "b", std::nullopt, 30, dir.path()},
        {"u3", dir / "c", std::nullopt, 40, dir.path()},
    };
    Recorded recorded;
    auto tally = std::make_shared<DownloadTally>();
    BatchReport report(jobs, recorded.sink(), tally);
    report.start();
    EXPECT_FALSE(report.ended(1, Status{}, true));   // fetched, counted by its file
    EXPECT_FALSE(report.ended(0, Status{}, false));  // kept
    EXPECT_FALSE(report.over(3, false));
    EXPECT_TRUE(report.ended(3, CoreError::invalid_data("bad"), false));
    // Ends after the first failure are abandoned: neither counted nor reported.
    EXPECT_FALSE(report.ended(2, Status{}, true));
    EXPECT_FALSE(report.ended(2, CoreError::cancelled(), false));

    using Counts = std::vector<std::vector<std::uint64_t>>;
    Counts seen;
    for (const auto& e : recorded.events) seen.push_back(counts(e));
    // The total is 10 + 30 + 40 = 80: job 1, without a size, adds nothing to it nor to the done
    // bytes when it ends, while job 0 adds its 10. The failure sends no event.
    EXPECT_EQ(seen, (Counts{{0, 4, 0, 80}, {1, 4, 0, 80}, {2, 4, 10, 80}}));
    EXPECT_EQ(tally->files_checked, 2u);
    EXPECT_EQ(tally->files_downloaded, 1u);
    // Job 1 declares no size, so the 123 bytes come from its file on disk.
    EXPECT_EQ(tally->bytes_downloaded, 123u);
    auto outcome = std::move(report).outcome();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind(), CoreError::Kind::InvalidData);
}

TEST(BatchReportTest, ABatchIsOverWhenEveryJobOrEveryJobHandedOutOfAHaltedOneEnded) {
    struct Case {
        std::size_t jobs, ended, handed_out;
        bool halted, over;
    };
    // The last two rows differ from a plain count: 3 ended of 5 jobs is the end when halted with 3
    // handed out, but not while running.
    const std::vector<Case> cases{
        {0, 0, 0, false, true},  // an empty batch
        {3, 2, 3, false, false}, {3, 3, 3, false, true}, {5, 2, 3, true, false},
        {5, 3, 3, true, true},   {5, 3, 4, false, false},
    };
    for (const auto& c : cases) {
        std::vector<DownloadJob> jobs(c.jobs);
        BatchReport report(jobs, ProgressSink(), nullptr);
        for (std::size_t i = 0; i < c.ended; ++i) (void)report.ended(i, Status{}, false);
        EXPECT_EQ(report.over(c.handed_out, c.halted), c.over)
            << c.jobs << " jobs, " << c.ended << " ended of " << c.handed_out << (c.halted ? " halted" : "");
        EXPECT_TRUE(std::move(report).outcome().ok());
    }
}

}  // namespace
}  // namespace corv
