// Download batches: many verified downloads, at most eight at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "core/net/download.hpp"
#include "core/net/progress.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv {

constexpr std::size_t kDownloadsInFlight = 8;

// Puts every job's file in place, each as `download_with_retries` does. Jobs
// start in list order, at most eight running at once, taken from the list
// lazily. `progress` gets a `files` report before any job starts (also for
// an empty list) and one after each job that succeeded, in completion order;
// the counts never go backwards. The first failure ends the batch: running
// jobs are abandoned, the rest never start, and that error is returned.
Task<Status> download_all(Downloader downloader, std::vector<DownloadJob> jobs, ProgressSink progress);

}  // namespace corv
