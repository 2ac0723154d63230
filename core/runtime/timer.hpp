// Waiting for a while inside a task, and bounding how long an operation may take.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/task.hpp"

namespace corv {

// Completes after `d`; a cancelled task stops waiting at once.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Runs `op` for at most `limit`: its result, or nullopt when the limit passed
// first. A late `op` is torn down (its pending wait aborted, its frame
// unwound) before this returns, so whatever it owned (a socket) is closed.
template <class T>
Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, Task<T> op) {
    using namespace asio::experimental::awaitable_operators;
    static_assert(!std::is_void_v<T>, "an operation with a limit gives a value");
    auto winner = co_await (std::move(op) || sleep_for(limit));
    if (winner.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(winner)));
}

}  // namespace corv
