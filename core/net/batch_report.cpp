/*
 * Turns the ends of a batch's jobs into progress reports, tally counts and one outcome. `start`
 * sends the first report, each `ended` moves the counts, and `outcome` is taken once `over` holds.
 * Nothing here locks, so calls must come one at a time.
 */
#include "core/net/batch_report.hpp"

#include <filesystem>

namespace corv {
namespace {

// The declared size is what the download was judged and reported by; a job
// without one is counted by the file it put in place.
void count_into(DownloadTally& tally, const DownloadJob& job, bool fetched) {
    tally.files_checked.fetch_add(1, std::memory_order_relaxed);
    if (!fetched) return;
    std::uint64_t bytes = job.size.value_or(0);
    if (!job.size) {
        std::error_code ec;
        auto length = std::filesystem::file_size(job.path, ec);
        if (!ec) bytes = length;
    }
    tally.files_downloaded.fetch_add(1, std::memory_order_relaxed);
    tally.bytes_downloaded.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace

BatchReport::BatchReport(const std::vector<DownloadJob>& jobs, ProgressSink progress,
                         std::shared_ptr<DownloadTally> tally)
    : jobs_(jobs), progress_(std::move(progress)), tally_(std::move(tally)) {
    for (const auto& job : jobs_) total_bytes_ += job.size.value_or(0);
}

void BatchReport::start() const { report(); }

void BatchReport::report() const {
    progress_.report(ProgressEvent::files(done_files_, jobs_.size(), done_bytes_, total_bytes_));
}

bool BatchReport::ended(std::size_t i, Status result, bool fetched) {
    // Counted even after a failure, since `over` waits for this to reach the jobs handed out.
    ++ended_;
    if (first_error_) return false;  // abandoned: the batch failed already
    if (!result) {
        first_error_ = std::move(result).error();
        return true;
    }
    if (tally_) count_into(*tally_, jobs_[i], fetched);
    (fetched ? ended_jobs_.fetched : ended_jobs_.kept).push_back(i);
    done_files_ += 1;
    // A job without a size adds nothing here or to the total, so the two still meet at the end.
    done_bytes_ += jobs_[i].size.value_or(0);
    report();
    return false;
}

bool BatchReport::over(std::size_t handed_out, bool halted) const {
    // An empty list is over at once; a batch halted with 5 of 10 jobs handed out is over at the
    // fifth end.
    return ended_ >= jobs_.size() || (halted && ended_ == handed_out);
}

Result<BatchReport::Ended> BatchReport::outcome() && {
    if (first_error_) return std::move(*first_error_);
    return std::move(ended_jobs_);
}

}  // namespace corv
