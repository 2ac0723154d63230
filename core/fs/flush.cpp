#include "core/fs/flush.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "core/fs/fd_io.hpp"
#include "core/fs/inside.hpp"

namespace corv {
namespace fs = std::filesystem;

std::vector<std::string> paths_below(const fs::path& root, std::span<const fs::path> paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    const fs::path base = root.lexically_normal();
    for (const auto& path : paths)
        if (lies_within(root, path)) out.push_back(path.lexically_normal().lexically_relative(base).generic_string());
    return out;
}

namespace {

// The files one flush works on at once.
constexpr std::size_t kFlushesAtOnce = 8;

bool gone_from_root(int error) { return error == ENOENT || error == ELOOP || error == ENOTDIR; }

std::string_view folder_of(std::string_view entry) {
    const auto slash = entry.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : entry.substr(0, slash);
}

}  // namespace

Status sync_written(const fs::path& root, const Written& written) {
    // The root is the launcher's own folder and may be reached through a link.
    UniqueFd root_fd = open_folder(root);
    if (root_fd.get() < 0) return io_error_at_errno(root, errno);
    // Every folder that holds a file or an entry, and every folder above it:
    // a folder made for an entry is an entry of its own parent.
    std::set<std::string, std::less<>> folders{std::string()};
    auto add_folders_of = [&](std::string_view entry) {
        for (auto folder = folder_of(entry); !folder.empty(); folder = folder_of(folder))
            if (!folders.emplace(folder).second) break;
    };
    // The files grouped by folder, so that each flushing thread holds one
    // folder open at a time, whatever the number of folders: the process's
    // descriptors are few and shared.
    std::vector<std::string_view> files(written.files.begin(), written.files.end());
    std::stable_sort(files.begin(), files.end(),
                     [](std::string_view a, std::string_view b) { return folder_of(a) < folder_of(b); });
    for (auto file : files) add_folders_of(file);
    for (const auto& entry : written.entries) add_folders_of(entry);
    // The files' bytes first, then the folders that name them. Several at
    // once: the disk then takes their cache flushes together, where one
    // after another each waits for its own.
    struct Folder {
        std::string_view name;
        UniqueFd fd;
        bool opened = false;
    };
    auto flush_file = [&](std::string_view file, Folder& folder) -> Status {
        if (!folder.opened || folder.name != folder_of(file)) {
            folder.name = folder_of(file);
            folder.fd = open_folder_below(root_fd.get(), folder.name);
            folder.opened = true;
            if (folder.fd.get() < 0 && !gone_from_root(errno)) return io_error_at_errno(root / folder.name, errno);
        }
        if (folder.fd.get() < 0) return {};
        const std::string leaf(file.substr(folder.name.empty() ? 0 : folder.name.size() + 1));
        UniqueFd fd(::openat(folder.fd.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (fd.get() < 0) {
            if (errno == ENOENT || errno == ELOOP) return {};
            return io_error_at_errno(root / file, errno);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return io_error_at_errno(root / file, errno);
        if (!S_ISREG(st.st_mode)) return {};
        const int flushed = written.modes ? ::fsync(fd.get()) : ::fdatasync(fd.get());
        if (flushed != 0 && errno != EINVAL) return io_error_at_errno(root / file, errno);
        return {};
    };
    // Each thread takes the next files in turn, most of them in the folder
    // it holds open already; then, once every file's bytes are down, the
    // next folders, each opened anew from the root: one that is missing, or
    // a link now, holds nothing this root wrote. Folders too go several at
    // once, so that their flushes join the same journal commit rather than
    // wait for one each.
    std::atomic<std::size_t> next{0};
    std::mutex failed_mu;
    std::optional<CoreError> failed;
    auto fail = [&](CoreError error, std::size_t count) {
        std::lock_guard lock(failed_mu);
        if (!failed) failed = std::move(error);
        next = count;
    };
    auto flush_files = [&] {
        Folder folder;
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            auto done = flush_file(files[i], folder);
            if (!done) fail(std::move(done).error(), files.size());
        }
    };
    const std::vector<std::string_view> folder_list(folders.begin(), folders.end());
    auto flush_folder = [&](std::string_view folder) -> Status {
        UniqueFd fd = open_folder_below(root_fd.get(), folder);
        if (fd.get() < 0) {
            if (gone_from_root(errno)) return {};
            return io_error_at_errno(root / folder, errno);
        }
        // A file system that cannot flush a folder (EINVAL) gives no more
        // than it gives every program.
        if (::fsync(fd.get()) != 0 && errno != EINVAL) return io_error_at_errno(root / folder, errno);
        return {};
    };
    auto flush_folders = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < folder_list.size();) {
            auto done = flush_folder(folder_list[i]);
            if (!done) fail(std::move(done).error(), folder_list.size());
        }
    };
    auto run_at_once = [](std::size_t count, const std::function<void()>& work) {
        std::vector<std::jthread> helpers;
        const std::size_t at_once = std::min(kFlushesAtOnce, count);
        for (std::size_t n = 1; n < at_once; ++n) helpers.emplace_back(work);
        work();
    };
    run_at_once(files.size(), flush_files);
    if (failed) return std::move(*failed);
    next = 0;
    run_at_once(folder_list.size(), flush_folders);
    if (failed) return std::move(*failed);
    return {};
}

}  // namespace corv
