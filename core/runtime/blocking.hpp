// Running a blocking closure on the runtime's blocking pool while the calling
// task waits without holding a runtime thread.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>

#include "core/failure.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/suspend.hpp"
#include "core/runtime/task.hpp"

namespace corv {

// Runs `work()` on the blocking pool and gives its result. When the closure
// fails to complete (it threw, or the task runs where there is no blocking
// pool) the result is `on_failure(text)` with the failure's text.
//
// The waiting task is not abandoned while the closure runs, even when it is
// cancelled: it resumes after the closure ended, so the closure may safely
// refer to the task's locals.
template <class F, class Fail>
auto run_blocking(F work, Fail on_failure) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto pool = co_await blocking_executor();
    if (!pool) co_return on_failure(std::string("no blocking pool on this task's runtime"));
    co_return co_await suspend<R>(
        [&](Resume<R> resume) {
            asio::post(*pool, [&work, &on_failure, resume] {
                try {
                    resume(work());
                } catch (...) {
                    resume(on_failure(exception_text(std::current_exception())));
                }
            });
        },
        [](const Resume<R>&) {
            // Deliberately nothing: the closure may use the task's frame.
        });
}

}  // namespace corv
