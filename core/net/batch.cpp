#include "core/net/batch.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/fs/blocking.hpp"
#include "core/log.hpp"
#include "core/net/hash.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/suspend.hpp"

namespace corv {
namespace {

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

// How a job left the transfer thread.
struct Finished {
    enum class Kind { Done, Failed, Hash, Retry };
    std::size_t index = 0;
    Kind kind = Kind::Done;
    std::optional<CoreError> error;         // Failed
    std::optional<AttemptFailure> failure;  // Retry
    bool fetched = false;                   // Done: downloaded rather than kept
};

class Batch;

// The jobs a file worker finished and has not handed on yet.
struct DoneList {
    const Batch* batch = nullptr;
    std::vector<Finished> list;
    std::chrono::steady_clock::time_point since{};
};
thread_local DoneList* t_done = nullptr;

// One file's steps on the blocking pool, run in order, one at a time, and
// the temporary file they write: named and made by the first step that needs
// it, so that the transfer thread never does.
struct FileSteps {
    struct Step {
        std::function<void()> run;
        std::size_t bytes = 0;  // body bytes it holds
    };
    explicit FileSteps(const DownloadJob& j) : job(j) {}

    TempFileSink& file() {
        if (!sink) sink.emplace(temporary_path_for(job.path), job.sha512.has_value());
        return *sink;
    }
    // Writes one piece; a file that could not be created or written takes no more.
    void write(const std::string& piece) {
        if (failed.load(std::memory_order_relaxed)) return;
        auto& f = file();
        if (!f.open() || !f.on_data(piece.data(), piece.size())) failed.store(true, std::memory_order_relaxed);
    }

    const DownloadJob& job;  // the batch's, which outlives its steps
    std::optional<TempFileSink> sink;
    std::atomic<bool> failed{false};  // read by the transfer thread to stop early
    std::atomic<std::size_t> queued{0};  // body bytes of its steps
    std::deque<Step> steps;
    bool scheduled = false;
};

// Pieces of a body are gathered up to this size before they are handed on.
constexpr std::size_t kPiece = 256 * 1024;
// Body bytes waiting for the pool, all files together, and of one file,
// beyond which a transfer pauses until the pool has caught up: a big file
// is never more than this ahead of its hashing, and the transfers of the
// small files around it go on meanwhile.
constexpr std::size_t kQueuedBytes = 4 * 1024 * 1024;
constexpr std::size_t kQueuedOfFile = 1024 * 1024;
// Piece buffers kept for reuse: capacities from 4 KiB doubling up to a
// whole piece, a few of each.
constexpr std::size_t kSmallestBuffer = 4 * 1024;
constexpr std::size_t kBufferSizes = 7;
constexpr std::size_t kSpareBuffers = 6;
static_assert((kSmallestBuffer << (kBufferSizes - 1)) == kPiece);
// Pool threads working through the files at most. One works while files
// come in; another is woken only when more files wait than threads work, so
// a busy batch wakes no thread per file.
constexpr std::size_t kFileWorkers = 4;
// How long a worker that ran out of files keeps looking before it gives its
// pool thread back: files of a busy batch come less than this apart, and
// picking the next one up this way costs no wake-up.
constexpr std::chrono::microseconds kLinger{200};
// Jobs a worker finished are handed to the batch's task together, at the
// latest this long after the first of them (or when the worker stops): one
// wake-up of the task for many files. A failure is handed on at once.
constexpr std::chrono::microseconds kReportEvery{2000};

// The body of a first attempt: gathered on the transfer thread, hashed and
// written on the blocking pool, so that the one transfer thread only moves
// bytes. The temporary file is created with the first piece.
class PooledSink final : public BodySink {
public:
    PooledSink(Batch& batch, const DownloadJob& job)
        : batch_(batch), steps_(std::make_shared<FileSteps>(job)),
          reserve_(std::min<std::uint64_t>(job.size.value_or(kPiece), kPiece)) {}

    bool on_head(const ResponseHead& head) override { return head.success(); }
    bool ready() const override;
    bool on_data(const char* data, std::size_t len) override;

    // Hands on the rest of a body `received` in full, then `last`, which
    // gets the file.
    void finish(bool received, std::function<void(TempFileSink&)> last);

private:
    void hand_on(std::function<void()> step, std::size_t bytes);

    Batch& batch_;  // outlives its transfers
    std::shared_ptr<FileSteps> steps_;
    std::string buffer_;
    std::size_t reserve_;
};

// One batch. The transfer thread takes jobs from it in list order whenever a
// slot is free, prepares them (folder checked and created, existing file
// judged) and starts their first attempt; when a transfer ends it takes the
// next job at once, while the blocking pool settles the attempt (verify,
// rename). What needs a task goes to the batch's task: hashing a file
// already there, the waits and further attempts after a retryable failure,
// counting and reporting. Such a job keeps its slot until it ends.
class Batch final : public TransferFeed, public std::enable_shared_from_this<Batch> {
public:
    // `d`'s token is the batch's own stop token.
    // Without a blocking pool, file work runs on the transfer thread.
    Batch(Downloader d, std::vector<DownloadJob> jobs, ProgressSink progress, asio::any_io_executor strand,
          std::optional<asio::thread_pool::executor_type> pool)
        : downloader_(std::move(d)), stop_(downloader_->cancel), jobs_(std::move(jobs)), progress_(std::move(progress)),
          strand_(std::move(strand)), pool_(std::move(pool)) {
        for (const auto& job : jobs_) total_bytes_ += job.size.value_or(0);
    }

    void report() {
        progress_.report(ProgressEvent::files(done_files_, jobs_.size(), done_bytes_, total_bytes_));
    }

    // Runs the batch until every job ended, or until it stopped and every
    // job taken ended. On the batch's strand.
    Task<Status> run() {
        auto self = shared_from_this();
        auto client = downloader_->client;
        auto on_stop = [self, client] { self->stop(client); };
        auto stopping = stop_.on_cancel(std::move(on_stop));
        client.attach(self);
        auto start = [&](Resume<Unit> resume) { park(std::move(resume)); };
        auto on_cancel = [self](const Resume<Unit>&) { self->stop_.cancel(); };
        co_await suspend<Unit>(std::move(start), std::move(on_cancel));
        stopping.reset();
        client.detach(self);
        // The transfer thread may hold the batch a little longer and drop it
        // last: it must not hold the client then, whose end would be the
        // thread's own. A file worker may still be about to poke it.
        std::optional<Downloader> gone;
        {
            std::lock_guard l(client_mu_);
            gone.swap(downloader_);
        }
        gone.reset();
        if (first_error_) co_return std::move(*first_error_);
        co_return Status{};
    }

    std::optional<Start> next() override {
        for (;;) {
            std::size_t i;
            bool cancelled;
            {
                std::lock_guard l(mu_);
                if (halted_ || slots_ >= kDownloadsInFlight || next_ >= jobs_.size()) return std::nullopt;
                i = next_++;
                ++taken_;
                cancelled = cancelled_;
            }
            const DownloadJob& job = jobs_[i];
            auto judged = prepare(job);
            if (!judged) {
                halt();
                push(Finished{i, Finished::Kind::Failed, std::move(judged).error(), std::nullopt});
                continue;
            }
            if (*judged == Judgement::Keep) {
                push(Finished{i, Finished::Kind::Done, std::nullopt, std::nullopt});
                continue;
            }
            if (*judged == Judgement::Download && cancelled) {
                // The check of what is there is not cancelled; the request is.
                halt();
                push(Finished{i, Finished::Kind::Failed, CoreError::cancelled(), std::nullopt});
                continue;
            }
            take_slot();
            if (*judged == Judgement::Hash) {
                push(Finished{i, Finished::Kind::Hash, std::nullopt, std::nullopt});
                continue;
            }
            auto sink = std::make_shared<PooledSink>(*this, job);
            running_.emplace(i, sink);
            return Start{i, download_request(job), std::move(sink)};
        }
    }

    void ended(std::uint64_t tag, std::optional<Result<ResponseHead>> outcome) override {
        auto it = running_.find(tag);
        if (it == running_.end()) return;
        const std::size_t i = it->first;
        auto sink = std::move(it->second);
        running_.erase(it);
        // A body received in full can only end in the file put in place or a
        // fatal failure: its slot is free now. Anything else may be retried,
        // and keeps its slot until the pool has judged it.
        const bool received = outcome && *outcome && (*outcome)->success();
        if (received) {
            release_slot();
            // Only the status matters from here on; the rest is let go on
            // this thread, which made it.
            outcome.emplace(ResponseHead{(*outcome)->status, {}, {}});
        }
        auto self = shared_from_this();
        sink->finish(received, [self, i, received, outcome = std::move(outcome)](TempFileSink& file) mutable {
            self->settle_attempt(i, file, std::move(outcome), received);
        });
    }

    // On the pool (or the transfer thread without one): the attempt's end.
    // A file put in place joins its worker's list of finished jobs; anything
    // else is handed on at once.
    void settle_attempt(std::size_t i, TempFileSink& file, std::optional<Result<ResponseHead>> outcome,
                        bool released) {
        std::optional<AttemptFailure> failure;
        if (outcome) {
            failure = file.settle(jobs_[i], std::move(*outcome));
        } else {
            file.discard();
            failure = AttemptFailure::fatal(CoreError::cancelled());
        }
        if (failure && failure->kind == AttemptFailure::Kind::Retryable) {
            push(Finished{i, Finished::Kind::Retry, std::nullopt, std::move(failure)});
            return;
        }
        if (failure) halt();
        if (!released) {
            release_slot();
            poke();
        }
        if (failure) {
            push(Finished{i, Finished::Kind::Failed, std::move(failure->error), std::nullopt});
        } else if (t_done && t_done->batch == this) {
            if (t_done->list.empty()) t_done->since = std::chrono::steady_clock::now();
            t_done->list.push_back(Finished{i, Finished::Kind::Done, std::nullopt, std::nullopt, true});
        } else {
            push(Finished{i, Finished::Kind::Done, std::nullopt, std::nullopt, true});
        }
    }

    // Whether a file's transfer may hand on more body now. When not, the
    // workers poke the transfer thread once there is room again: the wish is
    // announced before the second look, so that either this look sees the
    // room or the worker that makes it sees the wish.
    bool room_for(const FileSteps& file) {
        auto fits = [&] {
            return file.queued.load() < kQueuedOfFile && queued_bytes_.load() < kQueuedBytes;
        };
        if (fits()) return true;
        room_wanted_.store(true);
        return fits();
    }

    // Queues a step of one file for the pool. The transfer thread never
    // waits here: `room_for` pauses a transfer that is too far ahead.
    void hand_on(const std::shared_ptr<FileSteps>& file, std::function<void()> step, std::size_t bytes) {
        if (!pool_) {
            step();
            return;
        }
        file->queued.fetch_add(bytes);
        queued_bytes_.fetch_add(bytes);
        {
            std::lock_guard l(work_mu_);
            file->steps.push_back(FileSteps::Step{std::move(step), bytes});
            if (file->scheduled) return;
            file->scheduled = true;
            ready_.push_back(file);
            waiting_.store(ready_.size(), std::memory_order_release);
            // A worker at work calls in the others itself.
            if (workers_ > 0) return;
            ++workers_;
        }
        asio::post(*pool_, [self = shared_from_this()] { self->work_files(); });
    }

    // Piece buffers, by capacity: handed back by the workers and taken again
    // by the transfer thread, rather than made on one thread and freed on
    // another (which contends for the allocator's lock of the first).
    std::string take_buffer(std::size_t want) {
        std::size_t k = 0;
        while ((kSmallestBuffer << k) < want && k + 1 < kBufferSizes) ++k;
        std::string b;
        {
            std::lock_guard l(spare_mu_);
            if (!spare_[k].empty()) {
                b = std::move(spare_[k].back());
                spare_[k].pop_back();
            }
        }
        if (b.capacity() < (kSmallestBuffer << k)) b.reserve(kSmallestBuffer << k);
        return b;
    }

    void give_back(std::string&& b) {
        b.clear();
        if (b.capacity() < kSmallestBuffer) return;
        std::size_t k = 0;
        while (k + 1 < kBufferSizes && (kSmallestBuffer << (k + 1)) <= b.capacity()) ++k;
        std::lock_guard l(spare_mu_);
        if (spare_[k].size() < kSpareBuffers) spare_[k].push_back(std::move(b));
    }

private:
    // The steps of a job before its first request, on the transfer thread.
    Result<Judgement> prepare(const DownloadJob& job) {
        CORV_TRY(check_destination(job));
        CORV_TRY(folders_.check(job));
        auto judged = judge_existing(job);
        if (judged == Judgement::Download) CORV_TRY(folders_.create(job));
        return judged;
    }

    // Makes the transfer thread look at the batch again, from any thread.
    void poke() {
        std::lock_guard l(client_mu_);
        if (downloader_) downloader_->client.poke();
    }

    void take_slot() {
        std::lock_guard l(mu_);
        ++slots_;
    }
    void release_slot() {
        std::lock_guard l(mu_);
        --slots_;
    }

    // A job failed: nothing more starts, even before the batch's task hears of it.
    void halt() {
        std::lock_guard l(mu_);
        halted_ = true;
    }

    // The token was cancelled: the transfers still running are dropped (their
    // jobs end cancelled); jobs whose files are in place still count as done.
    void stop(const HttpClient& client) {
        {
            std::lock_guard l(mu_);
            cancelled_ = true;
        }
        client.abort_feed(shared_from_this());
    }

    void push(Finished f) {
        queue_finished([&] { finished_.push_back(std::move(f)); });
    }

    void push_all(std::vector<Finished>& list) {
        if (list.empty()) return;
        queue_finished([&] {
            for (auto& f : list) finished_.push_back(std::move(f));
        });
        list.clear();
    }

    // Adds to the finished jobs under the lock, and has the strand drain them
    // unless a drain is on its way already.
    template <class Add>
    void queue_finished(Add add) {
        bool post = false;
        {
            std::lock_guard l(mu_);
            add();
            post = !drain_posted_;
            drain_posted_ = true;
        }
        if (post) asio::post(strand_, [self = shared_from_this()] { self->drain(); });
    }

    // On the strand: counts, reports, hands jobs to tasks.
    void drain() {
        std::deque<Finished> batch;
        {
            std::lock_guard l(mu_);
            batch.swap(finished_);
            drain_posted_ = false;
        }
        for (auto& f : batch) {
            switch (f.kind) {
            case Finished::Kind::Done: settle(f.index, Status{}, f.fetched); break;
            case Finished::Kind::Failed: settle(f.index, std::move(*f.error), false); break;
            case Finished::Kind::Hash:
            case Finished::Kind::Retry: start_task(f.index, std::move(f.failure)); break;
            }
        }
        check_done();
    }

    void settle(std::size_t i, Status result, bool fetched) {
        ++settled_;
        if (first_error_) return;  // abandoned: the batch already failed
        if (!result) {
            halt();
            first_error_ = std::move(result).error();
            stop_.cancel();
            return;
        }
        if (const auto& tally = downloader_->tally) count_into(*tally, jobs_[i], fetched);
        done_files_ += 1;
        done_bytes_ += jobs_[i].size.value_or(0);
        report();
    }

    // A job that needs waiting or hashing runs as a task on the strand; it
    // gives its slot back when it ends.
    void start_task(std::size_t i, std::optional<AttemptFailure> failure) {
        auto self = shared_from_this();
        asio::co_spawn(strand_, run_task(self, i, std::move(failure)), [self, i](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log::error("corv_core::net", "download task failed", {{"error", ex.what()}});
            } catch (...) {
                log::error("corv_core::net", "download task failed", {{"error", "unknown exception"}});
            }
            self->release_slot();
            self->settle(i, CoreError::cancelled(), false);
            self->check_done();
        });
    }

    static Task<void> run_task(std::shared_ptr<Batch> b, std::size_t i, std::optional<AttemptFailure> failure) {
        Status result;
        bool fetched = true;
        if (failure) {
            auto retried = co_await retry_download(*b->downloader_, b->jobs_[i], std::move(*failure));
            result = std::move(retried);
        } else {
            auto done = co_await download_with_retries(*b->downloader_, b->jobs_[i]);
            if (done)
                fetched = *done;
            else
                result = std::move(done).error();
        }
        b->release_slot();
        b->downloader_->client.poke();
        b->settle(i, std::move(result), fetched);
        b->check_done();
    }

    // On the pool: one file's steps at a time, while files are waiting. A
    // file is in the ready list at most once and with one worker at most, so
    // its steps run in order.
    void work_files() {
        DoneList done_list{this};
        t_done = &done_list;
        auto idle_since = std::chrono::steady_clock::now();
        bool idle = false;
        for (;;) {
            if (!done_list.list.empty() && std::chrono::steady_clock::now() - done_list.since >= kReportEvery)
                push_all(done_list.list);
            if (waiting_.load(std::memory_order_acquire) == 0) {
                // Nothing waits: look again for a moment before giving up the thread.
                auto now = std::chrono::steady_clock::now();
                if (!idle) {
                    idle = true;
                    idle_since = now;
                }
                if (now - idle_since < kLinger) {
                    std::this_thread::yield();
                    continue;
                }
            }
            std::shared_ptr<FileSteps> file;
            std::deque<FileSteps::Step> steps;
            bool helper;
            {
                std::lock_guard l(work_mu_);
                if (ready_.empty()) {
                    --workers_;
                    break;
                }
                file = std::move(ready_.front());
                ready_.pop_front();
                waiting_.store(ready_.size(), std::memory_order_release);
                steps.swap(file->steps);
                // More files wait than workers work: one more joins.
                helper = ready_.size() >= workers_ && workers_ < kFileWorkers;
                if (helper) ++workers_;
            }
            if (helper) asio::post(*pool_, [self = shared_from_this()] { self->work_files(); });
            idle = false;
            std::size_t done = 0;
            for (auto& step : steps) {
                step.run();
                done += step.bytes;
            }
            file->queued.fetch_sub(done);
            if (queued_bytes_.fetch_sub(done) - done < kQueuedBytes && room_wanted_.load() &&
                room_wanted_.exchange(false))
                poke();
            {
                std::lock_guard l(work_mu_);
                if (file->steps.empty())
                    file->scheduled = false;
                else
                    ready_.push_back(std::move(file));
                waiting_.store(ready_.size(), std::memory_order_release);
            }
        }
        t_done = nullptr;
        push_all(done_list.list);
    }

    void park(Resume<Unit> resume) {
        waiter_.emplace(std::move(resume));
        check_done();
    }

    void check_done() {
        if (!waiter_) return;
        std::size_t taken;
        bool halted;
        {
            std::lock_guard l(mu_);
            taken = taken_;
            halted = halted_;
        }
        if (settled_ < jobs_.size() && !(halted && settled_ == taken)) return;
        auto resume = std::move(*waiter_);
        waiter_.reset();
        resume(Unit{});
    }

    std::optional<Downloader> downloader_;  // while the batch runs
    CancellationToken stop_;
    const std::vector<DownloadJob> jobs_;
    ProgressSink progress_;
    asio::any_io_executor strand_;

    // Shared by the transfer thread and the strand.
    std::mutex mu_;
    std::size_t next_ = 0, taken_ = 0, slots_ = 0;
    bool halted_ = false, cancelled_ = false;
    std::deque<Finished> finished_;
    bool drain_posted_ = false;

    // The file work handed to the pool.
    std::optional<asio::thread_pool::executor_type> pool_;
    std::mutex work_mu_;
    std::atomic<std::size_t> queued_bytes_{0};
    std::mutex spare_mu_;
    std::vector<std::string> spare_[kBufferSizes];
    std::atomic<bool> room_wanted_{false};  // a transfer paused for room
    std::mutex client_mu_;                  // guards `downloader_` against its end for `poke`
    std::deque<std::shared_ptr<FileSteps>> ready_;
    std::atomic<std::size_t> waiting_{0};  // ready_.size(), read without the lock
    std::size_t workers_ = 0;

    // The transfer thread's.
    DestinationFolders folders_;
    std::unordered_map<std::uint64_t, std::shared_ptr<PooledSink>> running_;

    // The strand's.
    std::uint64_t total_bytes_ = 0, done_files_ = 0, done_bytes_ = 0;
    std::size_t settled_ = 0;
    std::optional<CoreError> first_error_;
    std::optional<Resume<Unit>> waiter_;
};

// The steps hold their file by a plain pointer: it is in the ready list, or
// with the worker that runs them, until they have run.
bool PooledSink::on_data(const char* data, std::size_t len) {
    if (steps_->failed.load(std::memory_order_relaxed)) return false;
    if (buffer_.empty() && buffer_.capacity() < reserve_) buffer_ = batch_.take_buffer(reserve_);
    buffer_.append(data, len);
    if (buffer_.size() >= kPiece) {
        auto piece = std::exchange(buffer_, std::string());
        auto bytes = piece.size();
        hand_on(
            [&batch = batch_, file = steps_.get(), piece = std::move(piece)]() mutable {
                file->write(piece);
                batch.give_back(std::move(piece));
            },
            bytes);
    }
    return true;
}

void PooledSink::finish(bool received, std::function<void(TempFileSink&)> last) {
    auto bytes = buffer_.size();
    auto step = [&batch = batch_, file = steps_.get(), piece = std::move(buffer_), received,
                 last = std::move(last)]() mutable {
        // A body received in full (even an empty one) has its file; the rest
        // of the body of a failed transfer is not worth writing.
        if (received) file->write(piece);
        batch.give_back(std::move(piece));
        last(file->file());
    };
    hand_on(std::move(step), bytes);
}

bool PooledSink::ready() const { return batch_.room_for(*steps_); }

void PooledSink::hand_on(std::function<void()> step, std::size_t bytes) { batch_.hand_on(steps_, std::move(step), bytes); }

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

Task<Status> download_all(Downloader downloader, std::vector<DownloadJob> all_jobs, ProgressSink progress) {
    auto unique = unique_destinations(std::move(all_jobs));
    if (!unique) co_return std::move(unique).error();
    // The batch stops its own jobs on the first failure; the caller's token
    // stops them too.
    CancellationToken stop;
    auto link = downloader.cancel.on_cancel([stop] { stop.cancel(); });
    Downloader own = downloader;
    own.cancel = stop;
    const auto& jobs = *unique;
    // Temporaries a killed run left beside these destinations: no attempt
    // would ever use their names again.
    (void)co_await run_blocking_fs([&jobs]() -> Status {
        remove_stale_temporaries(jobs);
        return {};
    });
    auto strand = co_await asio::this_coro::executor;
    auto pool = co_await blocking_executor();
    auto batch = std::make_shared<Batch>(std::move(own), std::move(*unique), std::move(progress), std::move(strand),
                                         std::move(pool));
    batch->report();
    co_return co_await batch->run();
}

}  // namespace corv
