// Cancellation tokens and the race of an operation against one.
//
// A `CancellationToken` is a handle on shared state: copies (clones) see the
// same flag, and cancelling any of them cancels all. Cancelling is one-way; to
// start over, put a fresh token in place (what resetting the install token
// does), so that work started later is not affected.
//
// Operations do not poll the token: they are raced against it with `race`,
// which looks at the token first (before starting and when the operation
// ends), so a cancelled token always wins ties.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/runtime/suspend.hpp"
#include "core/runtime/task.hpp"

namespace corv {

class CancellationToken {
    struct State;

public:
    // A registered callback; unregisters on destruction.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
        Registration& operator=(Registration&& o) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }
        void reset();

    private:
        friend class CancellationToken;
        Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    CancellationToken();  // a fresh token, not cancelled

    void cancel() const;
    bool is_cancelled() const;

    // Calls `fn` once when the token is cancelled, on the cancelling thread,
    // outside any lock; at once when it already is. `fn` must own what it
    // touches: it may still run while the registration is being dropped.
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

    // Completes when the token is cancelled.
    Task<void> cancelled() const;

    bool same_as(const CancellationToken& o) const { return state_ == o.state_; }

private:
    std::shared_ptr<State> state_;
};

namespace detail {

struct RaceState {
    asio::cancellation_signal signal;
    bool finished = false;  // touched only on the race's strand
};

// co_spawn needs a default-constructible result; optional always is.
template <class T>
Task<std::optional<T>> run_marked(Task<T> op, std::shared_ptr<RaceState> state) {
    struct Mark {
        RaceState* s;
        ~Mark() { s->finished = true; }
    } mark{state.get()};
    co_return std::optional<T>(co_await std::move(op));
}

}  // namespace detail

// Runs `op` until it ends or `token` is cancelled, whichever comes first.
// Gives nullopt when the token won: it was cancelled before the start, while
// `op` ran, or by the time `op` ended. A losing `op` is torn down (its pending
// wait aborted, its frame unwound) before this returns, so nothing it owns
// outlives the race. `op` runs on a strand of its own.
template <class T>
Task<std::optional<T>> race_cancel(CancellationToken token, Task<T> op) {
    if (token.is_cancelled()) co_return std::nullopt;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto state = std::make_shared<detail::RaceState>();
    auto stop = [strand, state] {
        asio::post(strand, [state] {
            if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
        });
    };
    auto registration = token.on_cancel(stop);
    // A race nested in a task that is itself cancelled passes it on.
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    if (outer.slot().is_connected()) outer.slot().assign([stop](asio::cancellation_type_t) { stop(); });

    auto [error, value] = co_await asio::co_spawn(
        strand, detail::run_marked(std::move(op), state),
        asio::bind_cancellation_slot(state->signal.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    registration.reset();
    if (token.is_cancelled()) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
}

// `race_cancel` for operations that give a Result: a lost race is `Cancelled`.
template <class T>
Task<Result<T>> race(CancellationToken token, Task<Result<T>> op) {
    auto r = co_await race_cancel(std::move(token), std::move(op));
    if (!r) co_return CoreError::cancelled();
    co_return std::move(*r);
}

}  // namespace corv
