// The bridge between callback-driven machinery (a lock's wait list, the
// transfer thread, a token's callbacks) and tasks: `suspend` parks the calling
// task until a `Resume` handle is called, from any thread.
//
// Cancellation: when the task is cancelled while parked (it lost a `race`),
// `on_cancel` runs on the task's strand. It must arrange for the `Resume` to be
// called, usually with `abort()`; an aborted suspension throws
// asio::error::operation_aborted inside the cancelled task, which unwinds it.
// The exception never leaves the runtime: `race` and `Runtime::spawn` catch it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_error.hpp>

#include "core/runtime/task.hpp"

namespace corv {
namespace detail {

template <class R>
class ResumeCore {
public:
    virtual ~ResumeCore() = default;
    // First call wins; nullopt means aborted.
    virtual void complete(std::optional<R> value) = 0;
};

}  // namespace detail

// One-shot handle that resumes a parked task. Copyable, callable from any
// thread; only the first call counts. Dropping every copy without calling it
// destroys the parked task (only done at shutdown).
template <class R>
class Resume {
public:
    explicit Resume(std::shared_ptr<detail::ResumeCore<R>> core) : core_(std::move(core)) {}
    void operator()(R value) const { core_->complete(std::optional<R>(std::move(value))); }
    void abort() const { core_->complete(std::nullopt); }

private:
    std::shared_ptr<detail::ResumeCore<R>> core_;
};

namespace detail {

template <class R, class Handler>
class HandlerCore final : public ResumeCore<R>, public std::enable_shared_from_this<HandlerCore<R, Handler>> {
public:
    HandlerCore(Handler handler, asio::cancellation_slot slot)
        : handler_(std::move(handler)),
          slot_(slot),
          executor_(asio::prefer(asio::get_associated_executor(handler_),
                                 asio::execution::outstanding_work.tracked)) {}

    void complete(std::optional<R> value) override {
        if (done_.exchange(true, std::memory_order_acq_rel)) return;
        auto self = this->shared_from_this();
        auto ex = executor_;
        // The task resumes on its own executor (its strand), never on the
        // caller's thread: the caller may hold a lock or be a foreign thread.
        asio::post(ex, [self, value = std::move(value)]() mutable {
            if (self->slot_.is_connected()) self->slot_.clear();
            auto handler = std::move(self->handler_);
            self->executor_ = asio::any_io_executor();
            std::move(handler)(std::move(value));
        });
    }

private:
    Handler handler_;
    asio::cancellation_slot slot_;
    asio::any_io_executor executor_;
    std::atomic<bool> done_{false};
};

template <class R, class OnCancel>
struct CancelThunk {
    CancelThunk(std::weak_ptr<ResumeCore<R>> c, OnCancel f) : core(std::move(c)), on_cancel(std::move(f)) {}
    void operator()(asio::cancellation_type_t) {
        if (auto c = core.lock()) on_cancel(Resume<R>(std::move(c)));
    }
    std::weak_ptr<ResumeCore<R>> core;
    OnCancel on_cancel;
};

}  // namespace detail

// Parks the calling task; `start(Resume<R>)` runs at once (on the task's
// strand) and hands the Resume to whatever will complete the wait.
template <class R, class Start, class OnCancel>
Task<R> suspend(Start start, OnCancel on_cancel) {
    auto initiation = [&start, &on_cancel](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto core = std::make_shared<detail::HandlerCore<R, Handler>>(std::move(handler), slot);
        if (slot.is_connected()) {
            slot.template emplace<detail::CancelThunk<R, OnCancel>>(std::weak_ptr<detail::ResumeCore<R>>(core),
                                                                    std::move(on_cancel));
        }
        start(Resume<R>(std::move(core)));
    };
    std::optional<R> value =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(initiation,
                                                                                             asio::use_awaitable);
    if (!value) throw asio::system_error(asio::error::operation_aborted);
    co_return std::move(*value);
}

}  // namespace corv
