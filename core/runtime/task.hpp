// Asynchronous tasks are C++20 coroutines on Asio: `Task<T>` is what a
// coroutine returns and what callers `co_await`.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

namespace corv {

template <class T = void>
using Task = asio::awaitable<T>;

// GCC 12 destroys the captures of a lambda twice when the lambda expression
// is written inside a co_await expression (`co_await f([x] {...})`): name the
// lambda first and pass it by std::move. Lambdas without captures, or that
// capture only by reference, are not affected.

// The value a suspended operation resumes with when it has nothing to carry.
struct Unit {};

}  // namespace corv

// Early `co_return` of the error of a Result expression, for coroutines (the
// plain CORV_TRY uses `return`, which a coroutine cannot).
#define CORV_CO_TRY(expr)                                                  \
    do {                                                                   \
        auto&& corv_co_try_r_ = (expr);                                    \
        if (!corv_co_try_r_.ok()) co_return std::move(corv_co_try_r_).error(); \
    } while (0)
