#include "core/fs/data_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fs/fd_io.hpp"

namespace corv {

namespace {

std::string_view kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

CoreError not_a_data_file(const std::filesystem::path& path, mode_t mode) {
    return CoreError::invalid_data(fmt::format("{} is {}, not a data file", path_text(path), kind_of(mode)));
}

CoreError over_the_limit(const std::filesystem::path& path, std::uint64_t size) {
    return CoreError::invalid_data(fmt::format("{} holds {} bytes, more than the {} MiB a data file may hold",
                                               path_text(path), size, kMaxDataFileBytes >> 20));
}

struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

}  // namespace

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
    // Looked at before it is opened: opening a device can act on it.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return io_error_at_errno(path, errno);
    }
    if (!S_ISREG(st.st_mode)) return not_a_data_file(path, st.st_mode);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxDataFileBytes) return over_the_limit(path, st.st_size);

    // The same checks again on what was opened, which may have been replaced
    // in between; a FIFO put there meanwhile cannot hold the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        if (errno == ELOOP) return not_a_data_file(path, S_IFLNK);
        return io_error_at_errno(path, errno);
    }
    Fd guard{fd};
    if (::fstat(fd, &st) != 0) return io_error_at_errno(path, errno);
    if (!S_ISREG(st.st_mode)) return not_a_data_file(path, st.st_mode);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxDataFileBytes) return over_the_limit(path, st.st_size);

    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    CORV_TRY(read_all(fd, path, [&](std::string_view chunk) -> Status {
        out.append(chunk);
        // A file that grows while it is read stops at the same limit.
        if (out.size() > kMaxDataFileBytes) return over_the_limit(path, out.size());
        return {};
    }));
    return std::optional<std::string>(std::move(out));
}

}  // namespace corv
