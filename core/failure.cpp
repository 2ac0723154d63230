/*
 * Rethrows a captured exception to read its text, and prints a message before aborting.
 */
#include "core/failure.hpp"

#include <cstdio>
#include <cstdlib>

namespace corv {

// `error` must not be null: rethrowing a null pointer is undefined.
std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void fatal(std::string_view message) {
    // The precision bounds the read, as a view need not end in a null byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace corv
