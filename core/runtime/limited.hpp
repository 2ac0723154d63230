// Parallelism as a wrapper: run many small operations with a concurrency
// limit, started in order, taken from the list lazily.
#pragma once

#include <cstddef>
#include <functional>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"

namespace corv {

// Runs body(0), body(1), ..., body(count - 1), started in that order, with at
// most `limit` running at once: whenever one ends, the next index starts. Once
// `stop` is cancelled no further body starts. Returns when every started body
// has ended. The bodies run on one strand, so what they share needs no lock.
// If the waiting task is cancelled, `stop` is cancelled too and the bodies
// wind down on their own; they must own (capture by value) what they use.
Task<void> run_limited(std::size_t count, std::size_t limit, CancellationToken stop,
                       std::function<Task<void>(std::size_t)> body);

}  // namespace corv
