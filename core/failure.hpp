// Failures that cannot be error values: an exception caught where a task or a
// body ends, and a broken invariant the process must not go past.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace corv {

// The text of a caught exception: its `what()`, or "unknown exception" for
// anything that is not a `std::exception`.
std::string exception_text(const std::exception_ptr& error);

// Writes `message` on standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace corv
