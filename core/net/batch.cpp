#include "core/net/batch.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/failure.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/inside.hpp"
#include "core/log.hpp"
#include "core/net/batch_queue.hpp"
#include "core/net/batch_report.hpp"
#include "core/net/flush_behind.hpp"
#include "core/net/pooled_file_sink.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/suspend.hpp"

// A batch is four parts and the glue between them, on three kinds of thread:
//   the queue (batch_queue): jobs in list order, eight slots, judged by the
//       transfer thread as it takes them;
//   the sink (pooled_file_sink): a body gathered on the transfer thread,
//       hashed and written on the blocking pool, one lane per file
//       (file_lanes);
//   the settling (`TempFileSink::settle`, download): on the pool, the digest
//       checked and the file renamed into place, or the attempt's failure;
//   the report (batch_report): on the batch's strand, counts, progress, the
//       first failure and the end of the batch;
// and, on the pool beside them, the flush behind the files put in place
// (flush_behind).
// The transfer thread pulls from the batch (`TransferFeed`), so a freed slot
// is taken again at once; how each job ended reaches the strand through one
// locked list. Hashing a file already in place and the attempts after a
// retryable failure run as tasks on the strand.

namespace corv {
namespace {

bool same_content(const DownloadJob& a, const DownloadJob& b) {
    if (a.sha1.has_value() != b.sha1.has_value()) return false;
    return !a.sha1 || same_digest(*a.sha1, *b.sha1);
}

// How a job left the transfer thread or the pool, for the strand.
struct JobEnd {
    enum class Kind { Done, Failed, Hash, Retry };
    std::size_t index = 0;
    Kind kind = Kind::Done;
    std::optional<CoreError> error;         // Failed
    std::optional<AttemptFailure> failure;  // Retry
    bool fetched = false;                   // Done: downloaded rather than kept
};

// Wakes the transfer thread to look at the batch again, from any thread,
// until the batch lets its client go: the transfer thread may drop the batch
// last, and must not then hold the client, whose end would be its own.
class TransferWake {
public:
    explicit TransferWake(HttpClient client) : client_(std::move(client)) {}
    void poke() {
        std::lock_guard l(mu_);
        if (client_) client_->poke();
    }
    void let_go() {
        std::optional<HttpClient> gone;
        std::lock_guard l(mu_);
        gone.swap(client_);
    }

private:
    std::mutex mu_;
    std::optional<HttpClient> client_;
};

class Batch final : public TransferFeed, public std::enable_shared_from_this<Batch> {
public:
    // `d`'s token is the batch's own stop token. Without a blocking pool,
    // bodies are hashed and written on the transfer thread.
    Batch(Downloader d, std::vector<DownloadJob> jobs, ProgressSink progress, asio::any_io_executor strand,
          std::optional<asio::any_io_executor> pool)
        : downloader_(std::move(d)), stop_(downloader_->cancel), jobs_(std::move(jobs)),
          queue_(jobs_, kDownloadsInFlight, downloader_->before_fetch, downloader_->transfers),
          report_(jobs_, std::move(progress), downloader_->tally),
          strand_(std::move(strand)), lanes_(pool ? std::make_shared<FileLanes>(*pool) : nullptr),
          flush_behind_(pool ? std::make_shared<FlushBehind>(std::move(*pool), jobs_.size()) : nullptr),
          wake_(std::make_shared<TransferWake>(downloader_->client)),
          backlog_(std::make_shared<BodyBacklog>([wake = wake_] { wake->poke(); })) {
        // A job's task runs on the slot the queue gave it.
        downloader_->transfers.reset();
    }

    void start_report() const { report_.start(); }

    // Once `run` failed: nothing is taken from the queue any more.
    void remove_made_folders() { queue_.remove_made_folders(); }

    // Runs the batch until every job ended, or until it halted and every job
    // handed out ended. On the batch's strand.
    Task<Result<Fetched>> run() {
        auto self = shared_from_this();
        auto client = downloader_->client;
        auto stopping = stop_.on_cancel([self, client] {
            self->queue_.cancel();
            client.abort_feed(self);
        });
        client.attach(self);
        auto start = [&](Resume<Unit> resume) {
            waiter_.emplace(std::move(resume));
            check_over();
        };
        auto on_cancel = [self](const Resume<Unit>&) { self->stop_.cancel(); };
        co_await suspend<Unit>(std::move(start), std::move(on_cancel));
        stopping.reset();
        // Nothing ends any more. The transfer thread may drop the batch last,
        // after the runtime whose strand it names has gone: the strand is let
        // go first, as the client is.
        {
            std::lock_guard l(ends_mu_);
            strand_ = asio::any_io_executor();
        }
        client.detach(self);
        wake_->let_go();
        downloader_.reset();
        const std::vector<bool> flushed = flush_behind_ ? flush_behind_->stop() : std::vector<bool>();
        auto ended = std::move(report_).outcome();
        if (!ended) co_return std::move(ended).error();
        Fetched out;
        for (std::size_t i : ended->fetched)
            (i < flushed.size() && flushed[i] ? out.flushed : out.unflushed).push_back(jobs_[i].path);
        for (std::size_t i : ended->kept) out.present.push_back(jobs_[i].path);
        co_return out;
    }

    // On the transfer thread: the next transfer. Jobs that need no transfer
    // go to the strand as they are taken.
    std::optional<Start> next() override {
        while (auto taken = queue_.take()) {
            const std::size_t i = taken->index;
            switch (taken->step) {
            case BatchQueue::Step::Keep: post_end(JobEnd{i, JobEnd::Kind::Done}); break;
            case BatchQueue::Step::Failed: post_end(JobEnd{i, JobEnd::Kind::Failed, std::move(taken->error)}); break;
            case BatchQueue::Step::Hash: post_end(JobEnd{i, JobEnd::Kind::Hash}); break;
            case BatchQueue::Step::Fetch: {
                auto sink = std::make_shared<PooledFileSink>(jobs_[i], lanes_, backlog_);
                running_.emplace(i, sink);
                return Start{i, download_request(jobs_[i]), std::move(sink)};
            }
            }
        }
        return std::nullopt;
    }

    // On the transfer thread: a transfer ended. A body received in full frees
    // its slot now, before it is validated, so the next transfer starts at
    // once; anything else may be retried and keeps its slot until validated.
    void ended(std::uint64_t tag, TransferEnd end) override {
        auto it = running_.find(tag);
        if (it == running_.end()) return;
        const std::size_t i = it->first;
        auto sink = std::move(it->second);
        running_.erase(it);
        const bool received = received_in_full(end);
        if (received) {
            queue_.release();
            // Only the status matters from here on; the rest is let go on
            // this thread, which made it.
            end.emplace(ResponseHead{(*end)->status, {}, {}});
        }
        sink->finish(received, [self = shared_from_this(), i, received, end = std::move(end)](TempFileSink& file) mutable {
            UniqueFd placed;
            auto settled = file.settle(self->jobs_[i], std::move(end), self->flush_behind_ ? &placed : nullptr);
            if (settled && self->flush_behind_) self->flush_behind_->arrived(i, std::move(placed));
            self->validated(i, std::move(settled), received);
        });
    }

private:
    // On the pool: an attempt validated.
    void validated(std::size_t i, AttemptResult result, bool released) {
        if (!result && result.error().kind == AttemptFailure::Kind::Retryable) {
            post_end(JobEnd{i, JobEnd::Kind::Retry, std::nullopt, std::move(result).error()});
            return;
        }
        if (!result) queue_.halt();
        if (!released) {
            queue_.release();
            wake_->poke();
        }
        if (!result)
            post_end(JobEnd{i, JobEnd::Kind::Failed, std::move(result).error().error});
        else
            post_end(JobEnd{i, JobEnd::Kind::Done, std::nullopt, std::nullopt, true});
    }

    // From any thread: hands a job's end to the strand, with whatever else
    // ended before the strand got to it.
    void post_end(JobEnd end) {
        asio::any_io_executor strand;
        {
            std::lock_guard l(ends_mu_);
            ends_.push_back(std::move(end));
            if (drain_posted_ || !strand_) return;
            drain_posted_ = true;
            strand = strand_;
        }
        asio::post(strand, [self = shared_from_this()] { self->drain(); });
    }

    // On the strand.
    void drain() {
        std::deque<JobEnd> ends;
        {
            std::lock_guard l(ends_mu_);
            ends.swap(ends_);
            drain_posted_ = false;
        }
        for (auto& e : ends) {
            switch (e.kind) {
            case JobEnd::Kind::Done: settle(e.index, Status{}, e.fetched); break;
            case JobEnd::Kind::Failed: settle(e.index, std::move(*e.error), false); break;
            case JobEnd::Kind::Hash:
            case JobEnd::Kind::Retry: start_task(e.index, std::move(e.failure)); break;
            }
        }
        check_over();
    }

    // On the strand. The first failure ends the batch: nothing more starts,
    // and the running jobs are stopped.
    void settle(std::size_t i, Status result, bool fetched) {
        if (report_.ended(i, std::move(result), fetched)) {
            queue_.halt();
            stop_.cancel();
        }
    }

    void check_over() {
        if (!waiter_) return;
        auto state = queue_.state();
        if (!report_.over(state.handed_out, state.halted)) return;
        auto resume = std::move(*waiter_);
        waiter_.reset();
        resume(Unit{});
    }

    // A job that needs waiting or hashing runs as a task on the strand; it
    // gives its slot back when it ends.
    void start_task(std::size_t i, std::optional<AttemptFailure> failure) {
        auto self = shared_from_this();
        asio::co_spawn(strand_, run_task(self, i, std::move(failure)), [self, i](std::exception_ptr e) {
            if (!e) return;
            log::error("corv_core::net", "download task failed", {{"error", exception_text(e)}});
            self->queue_.release();
            self->settle(i, CoreError::cancelled(), false);
            self->check_over();
        });
    }

    static Task<void> run_task(std::shared_ptr<Batch> b, std::size_t i, std::optional<AttemptFailure> failure) {
        Status result;
        bool fetched = true;
        if (failure) {
            result = co_await retry_download(*b->downloader_, b->jobs_[i], std::move(*failure));
        } else {
            auto done = co_await download_with_retries(*b->downloader_, b->jobs_[i]);
            if (done)
                fetched = *done;
            else
                result = std::move(done).error();
        }
        b->queue_.release();
        b->wake_->poke();
        b->settle(i, std::move(result), fetched);
        b->check_over();
    }

    std::optional<Downloader> downloader_;  // while the batch runs
    CancellationToken stop_;
    const std::vector<DownloadJob> jobs_;
    BatchQueue queue_;
    BatchReport report_;  // the strand's
    asio::any_io_executor strand_;  // while the batch runs; under `ends_mu_`
    std::shared_ptr<FileLanes> lanes_;  // none without a blocking pool
    std::shared_ptr<FlushBehind> flush_behind_;  // none without a blocking pool
    std::shared_ptr<TransferWake> wake_;
    std::shared_ptr<BodyBacklog> backlog_;

    // The transfer thread's.
    std::unordered_map<std::uint64_t, std::shared_ptr<PooledFileSink>> running_;

    // Jobs ended, on their way to the strand.
    std::mutex ends_mu_;
    std::deque<JobEnd> ends_;
    bool drain_posted_ = false;

    // The strand's.
    std::optional<Resume<Unit>> waiter_;
};

}  // namespace

Result<std::vector<DownloadJob>> unique_destinations(std::vector<DownloadJob> jobs) {
    std::unordered_map<std::string, std::size_t> first;
    first.reserve(jobs.size());
    std::vector<DownloadJob> out;
    out.reserve(jobs.size());
    for (auto& job : jobs) {
        const auto& spelt = job.path.native();
        auto [at, inserted] =
            first.emplace(plain_path(spelt) ? spelt : job.path.lexically_normal().native(), out.size());
        if (inserted) {
            out.push_back(std::move(job));
        } else if (!same_content(out[at->second], job)) {
            return CoreError::invalid_data(
                fmt::format("two downloads with different contents for {}", path_text(job.path)));
        }
    }
    return out;
}

void Fetched::add(Fetched other) {
    auto append = [](std::vector<std::filesystem::path>& to, std::vector<std::filesystem::path>& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    append(flushed, other.flushed);
    append(unflushed, other.unflushed);
    append(present, other.present);
}

void Fetched::add_one(std::filesystem::path file, bool fetched) {
    (fetched ? unflushed : present).push_back(std::move(file));
}

Status sync_fetched(const std::filesystem::path& root, const Fetched& files) {
    if (files.empty()) return {};
    return sync_written(root, files.below(root));
}

Written Fetched::below(const std::filesystem::path& root) const {
    Written out{paths_below(root, unflushed), paths_below(root, flushed)};
    auto in_place = paths_below(root, present);
    out.files.insert(out.files.end(), std::make_move_iterator(in_place.begin()), std::make_move_iterator(in_place.end()));
    // Lists added together may name one file twice: its bytes are flushed
    // once, and not at all when a batch flushed them.
    std::sort(out.files.begin(), out.files.end());
    out.files.erase(std::unique(out.files.begin(), out.files.end()), out.files.end());
    std::sort(out.entries.begin(), out.entries.end());
    std::erase_if(out.files, [&](const std::string& file) {
        return std::binary_search(out.entries.begin(), out.entries.end(), file);
    });
    return out;
}

Task<Result<Fetched>> download_all(Downloader downloader, std::vector<DownloadJob> all_jobs, ProgressSink progress) {
    // A batch with one size that cannot be believed fetches nothing.
    for (const auto& job : all_jobs) CORV_CO_TRY(check_declared_size(job));
    auto unique = unique_destinations(std::move(all_jobs));
    if (!unique) co_return std::move(unique).error();
    // The batch stops its own jobs on the first failure; the caller's token
    // stops them too.
    CancellationToken stop;
    auto link = downloader.cancel.on_cancel([stop] { stop.cancel(); });
    Downloader own = downloader;
    own.cancel = stop;
    const auto& jobs = *unique;
    // Temporaries a killed run left in the folders of these destinations,
    // its own destinations or others: no attempt would ever use their names
    // again.
    (void)co_await run_blocking_fs([&jobs, &downloader]() -> Status {
        sweep_destination_folders(jobs, downloader.swept.get());
        return {};
    });
    auto strand = co_await asio::this_coro::executor;
    std::optional<asio::any_io_executor> pool;
    if (auto blocking = co_await blocking_executor()) pool.emplace(*blocking);
    auto batch = std::make_shared<Batch>(std::move(own), std::move(*unique), std::move(progress), std::move(strand),
                                         std::move(pool));
    batch->start_report();
    auto fetched = co_await batch->run();
    // Files that could not be had leave no folder made for them behind.
    if (!fetched) (void)co_await run_blocking_fs([&batch]() -> Status {
        batch->remove_made_folders();
        return {};
    });
    co_return fetched;
}

}  // namespace corv
