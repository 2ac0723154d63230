// Download batches: many verified downloads, at most eight at a time. The
// transfer thread takes the jobs from the batch's queue itself as slots free
// up; bodies are hashed and written on the blocking pool (see batch.cpp for
// the parts and who runs them).
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "core/fs/flush.hpp"
#include "core/net/download.hpp"
#include "core/net/progress.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv {

constexpr std::size_t kDownloadsInFlight = 8;

// One job per destination: two jobs naming one file (however spelt) are
// fetched once when they agree on its SHA-1, and are `InvalidData` when they
// do not, since two writers of one file would race and one would be wrong.
// The list keeps its order.
Result<std::vector<DownloadJob>> unique_destinations(std::vector<DownloadJob> jobs);

// Puts every job's file in place, each as `download_with_retries` does, after
// `check_declared_size` of every job and `unique_destinations` (their
// failures are returned before any report). Jobs
// start in list order, at most eight running at once, taken from the list
// lazily; with the downloader's `transfers`, only while one of its permits is
// free too, each job holding one from its start to its end. `progress` gets a `files` report before any job starts (also for
// an empty list) and one after each job that succeeded, in completion order;
// the counts never go backwards. Each job that succeeded is also counted
// into the downloader's tally, when it has one: checked, and when fetched,
// downloaded with the bytes of its file. The first failure ends the batch: running
// jobs are abandoned, the rest never start, and that error is returned. On
// success, the destinations it fetched and those it found in place.
//
// With a blocking pool, the batch flushes files it fetched while the rest
// still download, holding a few open at a time; a record that vouches for
// the batch then flushes the files the batch has not, and the folders of
// all (`Fetched::below`).
struct Fetched {
    // Each in completion order: whose bytes the batch flushed, whose it did
    // not, and the files it found in place, whose bytes may still be only in
    // memory (a killed run's download, or another program's write).
    std::vector<std::filesystem::path> flushed;
    std::vector<std::filesystem::path> unflushed;
    std::vector<std::filesystem::path> present;

    bool empty() const { return flushed.empty() && unflushed.empty() && present.empty(); }
    // The lists of `other` added to these.
    void add(Fetched other);
    // One file downloaded on its own: not flushed when `fetched`, else found
    // in place.
    void add_one(std::filesystem::path file, bool fetched);
    // What to flush below `root` before a record vouches for the files there:
    // the bytes of the files not flushed yet, the folders that name every file.
    Written below(const std::filesystem::path& root) const;
};
// Flushes what a record about to vouch for `files` needs below `root`
// (`Fetched::below`); nothing when there are none.
Status sync_fetched(const std::filesystem::path& root, const Fetched& files);
Task<Result<Fetched>> download_all(Downloader downloader, std::vector<DownloadJob> jobs, ProgressSink progress);

}  // namespace corv
