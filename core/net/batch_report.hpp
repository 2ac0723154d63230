// The completion report of one download batch: what each job's end adds to
// the progress reports and the downloader's tally, the batch's first failure,
// and when the batch is over. Used from one strand: it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/net/download.hpp"
#include "core/net/progress.hpp"
#include "core/result.hpp"

namespace corv {

class BatchReport {
public:
    // `jobs` outlives the report. `tally` may be null.
    BatchReport(const std::vector<DownloadJob>& jobs, ProgressSink progress, std::shared_ptr<DownloadTally> tally);

    // The `files` report before any job ended.
    void start() const;

    // Job `i` ended with `result`; `fetched` when its file was downloaded
    // rather than kept. A success is counted into the tally and reported; the
    // counts never go backwards. True for the batch's first failure, which is
    // kept: the caller stops the rest. Whatever ends after it is not counted.
    bool ended(std::size_t i, Status result, bool fetched);

    // Whether the batch is over: every job ended, or the batch halted and
    // every job handed out (`handed_out`) ended.
    bool over(std::size_t handed_out, bool halted) const;

    // The jobs of a batch that succeeded, each list in completion order.
    struct Ended {
        std::vector<std::size_t> fetched;
        std::vector<std::size_t> kept;
    };
    // The batch's outcome: its first failure, or how its jobs ended.
    Result<Ended> outcome() &&;

private:
    void report() const;

    const std::vector<DownloadJob>& jobs_;
    ProgressSink progress_;
    std::shared_ptr<DownloadTally> tally_;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t done_files_ = 0;
    std::uint64_t done_bytes_ = 0;
    std::size_t ended_ = 0;
    Ended ended_jobs_;
    std::optional<CoreError> first_error_;
};

}  // namespace corv
