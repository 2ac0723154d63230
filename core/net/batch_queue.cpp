#include "core/net/batch_queue.hpp"

namespace corv {

BatchQueue::BatchQueue(const std::vector<DownloadJob>& jobs, std::size_t slots,
                       std::function<Status(const DownloadJob&)> before_fetch)
    : jobs_(jobs), slots_(slots), before_fetch_(std::move(before_fetch)) {}

std::optional<BatchQueue::Taken> BatchQueue::take() {
    std::size_t i;
    bool cancelled;
    {
        std::lock_guard l(mu_);
        if (halted_ || held_ >= slots_ || next_ >= jobs_.size()) return std::nullopt;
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
    std::lock_guard l(mu_);
    --held_;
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
