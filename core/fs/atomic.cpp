#include "core/fs/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>

namespace corv {
namespace {

std::atomic<std::uint64_t> g_part_counter{0};

// Each writer gets a temporary name of its own (still ending in `.part`), so
// two concurrent writes of one target can never interleave inside one file:
// the last rename wins with a complete file.
std::filesystem::path temp_name(const std::filesystem::path& target) {
    std::uint64_t n = g_part_counter.fetch_add(1, std::memory_order_relaxed);
    return std::filesystem::path(fmt::format("{}.{}-{}.part", target.native(), getpid(), n));
}

bool write_all(int fd, std::string_view bytes, int& err) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

}  // namespace

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, bool private_file) {
    if (target.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return io_error_at(target.parent_path(), ec);
    }
    const std::filesystem::path part = temp_name(target);
    // A leftover file of that name may carry other permission bits: start afresh.
    ::unlink(part.c_str());
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file ? 0600 : 0666);
    if (fd < 0) return io_error_at_errno(part, errno);
    auto fail = [&](const std::filesystem::path& at, int err) -> Status {
        ::close(fd);
        ::unlink(part.c_str());
        return io_error_at_errno(at, err);
    };
    if (private_file && ::fchmod(fd, 0600) != 0) return fail(part, errno);
    int err = 0;
    if (!write_all(fd, bytes, err)) return fail(part, err);
    if (::fsync(fd) != 0) return fail(part, errno);
    if (::rename(part.c_str(), target.c_str()) != 0) return fail(target, errno);
    ::close(fd);
    return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return io_error_at_errno(path, errno);
    }
    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return io_error_at_errno(path, err);
        }
        if (r == 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

void set_aside_broken(const std::filesystem::path& path, const std::string& reader_error) {
    std::filesystem::path broken(path.native() + ".broken");
    if (::rename(path.c_str(), broken.c_str()) == 0) {
        log::warn("corv_core::config",
                  fmt::format("{} does not parse ({}); moved to {} and starting from defaults", path_text(path),
                              reader_error, path_text(broken)));
    } else {
        int err = errno;
        log::warn("corv_core::config",
                  fmt::format("{} does not parse ({}) and could not be moved aside ({}); starting from defaults",
                              path_text(path), reader_error, IoError::from_errno(err).message()));
    }
}

}  // namespace corv
