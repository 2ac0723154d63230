// Asynchronous tasks are C++20 coroutines on Asio: `Task<T>` is what a
// coroutine returns and what callers `co_await`.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "core/result.hpp"

// GCC 12 reports every coroutine frame as freed by a mismatched operator
// delete (GCC bug 109224): Asio's frame allocator pairs its own operator new
// with the sized delete, which is correct. The warning is silenced in the
// sources that use this coroutine type, after this line, and nowhere else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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
#define CORV_CO_TRY(expr) CORV_TRY_WITH(co_return, expr)
