#include "core/net/batch_queue.hpp"

namespace corv {

BatchQueue::BatchQueue(const std::vector<DownloadJob>& jobs, std::size_t slots,
                       std::function<Status(const DownloadJob&)> before_fetch, std::shared_ptr<AsyncSemaphore> shared)
    : jobs_(jobs), slots_(slots), before_fetch_(std::move(before_fetch)), shared_(std::move(shared)) {}

std::optional<BatchQueue::Taken> BatchQueue::take() {
    std::size_t i;
    bool cancelled;
    // Taken before the job is judged, as a slot of the queue's own is: a job
    // kept or refused gives it back at once.
    std::optional<AsyncSemaphore::Permit> permit;
    {
        std::lock_guard l(mu_);
        if (halted_ || held_ >= slots_ || next_ >= jobs_.size()) return std::nullopt;
        if (shared_) {
            permit = shared_->try_acquire();
            if (!permit) return std::nullopt;
        }
        i = next_++;
        cancelled = cancelled_;
    }
    auto judged = judge(jobs_[i]);
    if (judged && *judged == Judgement::Download && before_fetch_)
        if (auto ready = before_fetch_(jobs_[i]); !ready) judged = std::move(ready).error();
    if (!judged) {
        halt();
        return Taken{i, Step::Failed, std::move(judged).error()};
    }
    if (*judged == Judgement::Keep) return Taken{i, Step::Keep, std::nullopt};
    if (*judged == Judgement::Download && cancelled) {
        // Looking at what is there is not cancelled; the request is.
        halt();
        return Taken{i, Step::Failed, CoreError::cancelled()};
    }
    {
        std::lock_guard l(mu_);
        ++held_;
        if (permit) permits_.push_back(std::move(*permit));
    }
    return Taken{i, *judged == Judgement::Hash ? Step::Hash : Step::Fetch, std::nullopt};
}

Result<Judgement> BatchQueue::judge(const DownloadJob& job) {
    CORV_TRY(check_destination(job));
    CORV_TRY(folders_.check(job));
    auto judged = judge_existing(job);
    if (judged == Judgement::Download) CORV_TRY(folders_.create(job));
    return judged;
}

void BatchQueue::release() {
    std::optional<AsyncSemaphore::Permit> permit;
    {
        std::lock_guard l(mu_);
        --held_;
        if (!permits_.empty()) {
            permit.emplace(std::move(permits_.back()));
            permits_.pop_back();
        }
    }
    // Given back outside the lock: a task waiting for it resumes.
}

void BatchQueue::halt() {
    std::lock_guard l(mu_);
    halted_ = true;
}

void BatchQueue::cancel() {
    std::lock_guard l(mu_);
    cancelled_ = true;
}

BatchQueue::State BatchQueue::state() const {
    std::lock_guard l(mu_);
    return State{next_, halted_};
}

}  // namespace corv
