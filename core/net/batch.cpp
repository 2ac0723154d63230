#include "core/net/batch.hpp"

#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/net/hash.hpp"

#include "core/runtime/limited.hpp"

namespace corv {
namespace {

struct Batch {
    explicit Batch(Downloader d) : downloader(std::move(d)) {}
    Downloader downloader;  // its token is the batch's own stop token
    std::vector<DownloadJob> jobs;
    ProgressSink progress;
    std::uint64_t total_files = 0, total_bytes = 0;
    std::uint64_t done_files = 0, done_bytes = 0;
    std::optional<CoreError> first_error;
};

bool same_content(const DownloadJob& a, const DownloadJob& b) {
    if (a.sha1.has_value() != b.sha1.has_value()) return false;
    return !a.sha1 || same_digest(*a.sha1, *b.sha1);
}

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

Result<std::vector<DownloadJob>> unique_destinations(std::vector<DownloadJob> jobs) {
    std::map<std::filesystem::path, std::size_t> first;
    std::vector<DownloadJob> out;
    out.reserve(jobs.size());
    for (auto& job : jobs) {
        auto key = job.path.lexically_normal();
        auto [at, inserted] = first.emplace(key, out.size());
        if (inserted) {
            out.push_back(std::move(job));
        } else if (!same_content(out[at->second], job)) {
            return CoreError::invalid_data(
                fmt::format("two downloads with different contents for {}", path_text(job.path)));
        }
    }
    return out;
}

Task<Status> download_all(Downloader downloader, std::vector<DownloadJob> all_jobs, ProgressSink progress) {
    auto unique = unique_destinations(std::move(all_jobs));
    if (!unique) co_return std::move(unique).error();
    auto jobs = std::move(*unique);
    auto batch = std::make_shared<Batch>(downloader);
    batch->total_files = jobs.size();
    for (const auto& job : jobs) batch->total_bytes += job.size.value_or(0);
    batch->jobs = std::move(jobs);
    batch->progress = std::move(progress);
    batch->progress.report(ProgressEvent::files(0, batch->total_files, 0, batch->total_bytes));

    // The batch stops its own jobs on the first failure; the caller's token
    // stops them too.
    CancellationToken stop;
    auto link = downloader.cancel.on_cancel([stop] { stop.cancel(); });
    batch->downloader.cancel = stop;

    // The bodies share one strand: counting and reporting need no lock and
    // reports come one at a time, in order.
    auto body = [batch, stop](std::size_t i) -> Task<void> {
        const DownloadJob& job = batch->jobs[i];
        auto r = co_await download_with_retries(batch->downloader, job);
        if (batch->first_error) co_return;  // abandoned: the batch already failed
        if (!r) {
            batch->first_error = std::move(r).error();
            stop.cancel();
            co_return;
        }
        if (const auto& tally = batch->downloader.tally) count_into(*tally, job, *r);
        batch->done_files += 1;
        batch->done_bytes += job.size.value_or(0);
        batch->progress.report(
            ProgressEvent::files(batch->done_files, batch->total_files, batch->done_bytes, batch->total_bytes));
    };
    co_await run_limited(batch->jobs.size(), kDownloadsInFlight, stop, std::move(body));
    if (batch->first_error) co_return std::move(*batch->first_error);
    co_return Status{};
}

}  // namespace corv
