// Window work from a runtime task: the shell only accepts it on the toolkit's
// main thread, so the task posts it there and waits for its result.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/shell/shell.hpp"
#include "core/runtime/suspend.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

// Runs `fn()` on the main thread and gives its result to the waiting task.
// The task stays parked until `fn` has run, so `fn` may refer to the task's
// locals. `fn` must not throw.
template <class F>
auto on_main_thread(Shell& shell, F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    co_return co_await suspend<R>([&](Resume<R> resume) { shell.post_main([&fn, resume] { resume(fn()); }); },
                                  [](const Resume<R>&) {
                                      // Deliberately nothing: the posted work uses the task's frame.
                                  });
}

}  // namespace corv::app
