/*
 * Hashes a file piece by piece as `read_all` hands it over, so the memory used does not grow with
 * the file; the async form runs the same function through `run_blocking`.
 */
#include "core/fs/file_digest.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/fd_io.hpp"
#include "core/runtime/blocking.hpp"

namespace corv {

Result<std::string> sha1_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_error_at_errno(path, errno);
    // Closes the descriptor on every way out, including the early return when a read fails.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    Sha1 sha;
    CORV_TRY(read_all(fd, path, [&](std::string_view chunk) -> Status {
        sha.update(chunk);
        return {};
    }));
    return sha.finish_hex();
}

Task<Result<std::string>> sha1_file_async(std::filesystem::path path) {
    // The path is captured by value, so the work holds its own copy.
    auto work = [path] { return sha1_file(path); };
    co_return co_await run_blocking(std::move(work), [](std::string text) -> Result<std::string> {
        return CoreError::invalid_data(fmt::format("hash task failed: {}", text));
    });
}

}  // namespace corv
