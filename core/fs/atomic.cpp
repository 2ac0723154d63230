#include "core/fs/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

#include "core/fs/fd_io.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/test_seams.hpp"

namespace corv {

Status create_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return io_error_at(folder, ec);
    return {};
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, bool private_file,
                    const NamesFor& names) {
    if (target.has_parent_path()) CORV_TRY(create_folders(target.parent_path()));
    // A temporary of its own for each writer: two writes of one target never
    // interleave inside one file, and the last rename wins with a complete one.
    auto temp = TempEntry::create(target, private_file ? 0600 : 0666, names);
    if (!temp) return std::move(temp).error();
    CORV_TRY(write_all(temp->fd(), bytes, temp->path()));
    if (::fsync(temp->fd()) != 0) return io_error_at_errno(temp->path(), errno);
    return temp->commit();
}

Status write_atomic_if_changed(const std::filesystem::path& target, std::string_view bytes, bool private_file) {
    // What cannot be read as a data file is written over, as always.
    auto there = read_file_if_exists(target);
    if (there && *there && **there == bytes) return {};
    return write_atomic(target, bytes, private_file);
}

std::optional<std::string> read_marker_text(const std::filesystem::path& marker) {
    auto bytes = read_file_if_exists(marker);
    if (!bytes || !bytes->has_value()) return std::nullopt;
    std::string_view text = **bytes;
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return std::string();
    auto last = text.find_last_not_of(ws);
    return std::string(text.substr(first, last - first + 1));
}

std::string aside_name(std::string_view path, std::string_view tag, int n) {
    return n == 1 ? fmt::format("{}.{}", path, tag) : fmt::format("{}.{}.{}", path, tag, n);
}

Result<std::optional<std::string>> take_aside_name(std::string_view path, std::string_view tag, int most,
                                                   const std::function<Result<bool>(const std::string&)>& take) {
    for (int n = 1; n <= most; ++n) {
        std::string name = aside_name(path, tag, n);
        auto taken = take(name);
        if (!taken) return std::move(taken).error();
        if (*taken) return std::optional<std::string>(std::move(name));
    }
    return std::optional<std::string>{};
}

namespace {

// The first free "<path>.broken" name that `place` takes: it puts the file
// there without replacing anything, and gives false when the name is taken.
Result<std::filesystem::path> place_aside(const std::filesystem::path& path,
                                          const std::function<Result<bool>(const std::string&)>& place) {
    auto copy = take_aside_name(path.native(), "broken", kMaxBrokenCopies, place);
    if (!copy) return std::move(copy).error();
    if (*copy) return std::filesystem::path(**copy);
    return io_error_at(path, IoError::other(fmt::format("{} copies set aside already, from {}.broken to {}.broken.{}",
                                                        kMaxBrokenCopies, path_text(path.filename()),
                                                        path_text(path.filename()), kMaxBrokenCopies)));
}

// `place_aside`'s answer to a call that gave false with `errno`.
Result<bool> taken_or_failed(const std::filesystem::path& path) {
    if (errno != EEXIST) return io_error_at_errno(path, errno);
    return false;
}

// A second link to `path` at `name`; `errno` when it gives false.
bool link_at(const std::filesystem::path& path, const std::string& name) {
    if (auto refused = at_link(path); !refused) {
        errno = refused.error().io_source().os_errno;
        return false;
    }
    return ::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), 0) == 0;
}

// A copy of the regular file `path` at `name`, for a file system that will
// not give it a second link. Built as a temporary and flushed before it takes
// the name, never over anything there: a copy is whole once it has a name.
Result<bool> copy_at(const std::filesystem::path& path, const std::string& name, mode_t mode) {
    auto temp = TempEntry::copy(path, name, mode);
    if (!temp) return std::move(temp).error();
    if (::fsync(temp->fd()) != 0) return io_error_at_errno(temp->path(), errno);
    auto placed = temp->commit(false);
    if (placed) return true;
    if (placed.error().io_source().os_errno == EEXIST) return false;
    return std::move(placed).error();
}

}  // namespace

Result<std::filesystem::path> move_aside(const std::filesystem::path& path, bool private_file) {
    if (private_file && is_regular_file_here(path))
        (void)::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
    return place_aside(path, [&](const std::string& name) -> Result<bool> {
        if (rename_noreplace_at(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str())) return true;
        return taken_or_failed(path);
    });
}

Result<std::filesystem::path> link_aside(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return io_error_at_errno(path, errno);
    if (!S_ISREG(st.st_mode)) return move_aside(path, false);
    return place_aside(path, [&](const std::string& name) -> Result<bool> {
        if (link_at(path, name)) return true;
        if (!link_refused(errno)) return taken_or_failed(path);
        return copy_at(path, name, st.st_mode & 0777);
    });
}

bool is_aside_name(std::string_view name, std::string_view tag) {
    auto number = name.find_last_not_of("0123456789");
    // A number other than the first copy's (never spelt) follows one dot.
    if (number != std::string_view::npos && number + 1 < name.size() && name[number] == '.')
        name = name.substr(0, number);
    const std::string suffix = fmt::format(".{}", tag);
    return name.size() > suffix.size() && name.ends_with(suffix);
}

Status set_aside_broken(const std::filesystem::path& path, std::string_view problem) {
    auto copy = move_aside(path, false);
    if (copy) {
        log::warn("corv_core::config",
                  fmt::format("{}; moved to {} and starting from defaults", problem, path_text(*copy)));
        return {};
    }
    const std::string reason = copy.error().io_source().message();
    log::warn("corv_core::config",
              fmt::format("{} and could not be moved aside ({}); starting from defaults, without saving over it",
                          problem, reason));
    return io_error_at(path, IoError::other(fmt::format(
                                 "not saved over: it is unusable and could not be moved aside ({})", reason)));
}

std::string parse_problem(const std::filesystem::path& path, const json::Error& err) {
    return fmt::format("{} does not parse ({})", path_text(path), err.text());
}

}  // namespace corv
