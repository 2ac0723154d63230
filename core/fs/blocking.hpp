// File work from asynchronous code: the closure runs on the blocking pool and
// the calling task waits for it without blocking a runtime thread.
#pragma once

#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/runtime/blocking.hpp"

namespace corv {

// `closure` returns a Result<T>; its own result is given back unchanged. A
// closure that fails to complete (throws) gives `Io` with an empty path and an
// I/O error of kind other carrying the failure's text.
template <class F>
auto run_blocking_fs(F closure) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    co_return co_await run_blocking(std::move(closure),
                                    [](std::string text) -> R { return io_error_at({}, IoError::other(std::move(text))); });
}

}  // namespace corv
