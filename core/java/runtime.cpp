#include "core/java/runtime.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_file.hpp"
#include "core/fs/tree.hpp"
#include "core/log.hpp"
#include "core/net/batch.hpp"
#include "core/net/json_request.hpp"
#include "core/paths.hpp"

namespace corv::java {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::java";
constexpr std::string_view kMarkerName = ".version";
// The folder beside the runtimes that keeps their manifests.
constexpr std::string_view kManifestsFolder = "manifests";

// A component becomes a folder name: one plain name, and not the name of the
// manifests folder beside the runtimes.
Status check_component(std::string_view component) {
    if (!is_plain_name(component) || component == kManifestsFolder)
        return CoreError::invalid_data(
            fmt::format("java runtime component is not a plain folder name: {}", debug_quoted(component)));
    return {};
}

bool exists_no_error(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

struct Link {
    fs::path path;       // full path
    std::string entry;   // the manifest's path, for messages
    std::string target;  // the link's content, unchanged
};

// What the walk of a manifest leaves for later steps.
struct Plan {
    std::vector<DownloadJob> jobs;
    std::vector<fs::path> executables;
    std::vector<Link> links;
    std::vector<fs::path> folders;
};

// Walks the manifest: checks every path, link and address, creates the
// folders, and lists the downloads, executables and links. Stops at the
// first bad entry.
Result<Plan> walk_manifest(const RuntimeManifest& manifest, const fs::path& dir, UrlPolicy urls) {
    Plan plan;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return io_error_at(dir, ec);
    auto root = fs::canonical(dir, ec);
    if (ec) return io_error_at(dir, ec);

    std::set<fs::path> executable_seen;

    for (const auto& [entry, file] : manifest.files) {
        auto joined = runtime_path(dir, entry);
        if (!joined) return std::move(joined).error();
        auto full = joined->lexically_normal();
        switch (file.type) {
            case RuntimeFile::Type::Directory: {
                auto inside = physically_within(root, full);
                if (!inside) return std::move(inside).error();
                if (!*inside)
                    return CoreError::invalid_data(
                        fmt::format("runtime manifest names a path outside the runtime: {}", entry));
                fs::create_directories(full, ec);
                if (ec) return io_error_at(full, ec);
                plan.folders.push_back(full);
                break;
            }
            case RuntimeFile::Type::File: {
                const DownloadInfo& raw = file.downloads.raw;
                CORV_TRY(check_document_url(urls, raw.url));
                // The manifest says a file stands here: a link left by an
                // older runtime would have the download judge (and the
                // permission change reach) whatever it points to.
                struct stat st {};
                if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                    auto inside = physically_within(root, full.parent_path());
                    if (!inside) return std::move(inside).error();
                    if (!*inside)
                        return CoreError::invalid_data(
                            fmt::format("runtime manifest names a path outside the runtime: {}", entry));
                    if (::unlink(full.c_str()) != 0) return io_error_at_errno(full, errno);
                }
                plan.jobs.push_back(DownloadJob{raw.url, full, raw.sha1, raw.size, dir, DownloadKind::JavaFile});
                if (file.executable && executable_seen.insert(full).second) plan.executables.push_back(full);
                break;
            }
            case RuntimeFile::Type::Link: {
                auto folder = fs::path(entry).parent_path();
                if (!is_contained_path(folder, fs::path(file.target)))
                    return CoreError::invalid_data(
                        fmt::format("runtime manifest links {} outside the runtime: {}", entry, file.target));
                plan.links.push_back(Link{full, entry, file.target});
                break;
            }
        }
    }
    return plan;
}

// Adds rwxr-xr-x to a file the manifest marks executable. The file is
// opened without following a link, so the change lands on the runtime's own
// file and nowhere else.
Status make_executable(const fs::path& root, const fs::path& path) {
    auto inside = physically_within(root, path.parent_path());
    if (!inside) return std::move(inside).error();
    if (!*inside)
        return CoreError::invalid_data(fmt::format("runtime file {} leads outside the runtime", path_text(path)));
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return io_error_at_errno(path, errno);
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    else if (::fchmod(fd, (st.st_mode & 07777) | 0755) != 0) err = errno;
    ::close(fd);
    if (err != 0) return io_error_at_errno(path, err);
    return {};
}

// Puts one link in place. Its target must resolve inside the runtime as the
// folders on disk are, not only as written. A link already there keeps its
// place when its content is the manifest's and is replaced (atomically, by
// rename) when a newer manifest changed it; a file or folder in its place
// stays.
Status place_link(const fs::path& root, const Link& link) {
    auto parent = link.path.parent_path();
    auto parent_inside = physically_within(root, parent);
    if (!parent_inside) return std::move(parent_inside).error();
    auto target_inside = physically_within(root, parent / link.target);
    if (!target_inside) return std::move(target_inside).error();
    if (!*parent_inside || !*target_inside)
        return CoreError::invalid_data(
            fmt::format("runtime manifest links {} outside the runtime: {}", link.entry, link.target));

    struct stat st {};
    if (::lstat(link.path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return {};
        std::error_code ec;
        auto current = fs::read_symlink(link.path, ec);
        if (!ec && current.native() == link.target) return {};
        auto temp = TempEntry::symlink(link.target, link.path);
        if (!temp) return std::move(temp).error();
        return temp->commit();
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return io_error_at(parent, ec);
    if (::symlink(link.target.c_str(), link.path.c_str()) != 0) return io_error_at_errno(link.path, errno);
    return {};
}

// After all links stand, each must still resolve inside: a link checked
// while a later one was missing could lead out through it. One that does is
// removed.
Status recheck_links(const fs::path& root, const std::vector<Link>& links) {
    for (const auto& link : links) {
        struct stat st {};
        if (::lstat(link.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        auto inside = physically_within(root, link.path);
        if (!inside) return std::move(inside).error();
        if (!*inside) {
            ::unlink(link.path.c_str());
            return CoreError::invalid_data(
                fmt::format("runtime manifest links {} outside the runtime: {}", link.entry, link.target));
        }
    }
    return {};
}

// Steps after the downloads: permissions, links, then the marker. `java` is
// the folder of the runtimes and of their manifests.
Status finish_runtime(const fs::path& java, const fs::path& dir, const Plan& plan, const Fetched& fetched,
                      const std::string& version) {
    std::error_code ec;
    auto root = fs::canonical(dir, ec);
    if (ec) return io_error_at(dir, ec);
    for (const auto& exe : plan.executables) CORV_TRY(make_executable(root, exe));
    for (const auto& link : plan.links) CORV_TRY(place_link(root, link));
    CORV_TRY(recheck_links(root, plan.links));
    // The marker vouches for the manifest and every file of the runtime: they
    // reach the disk first, those found in place too (a killed install may
    // have left them in memory only), with the modes of the executables, and
    // the folders and links it made.
    Written written = fetched.below(java);
    written.modes = true;
    auto executables = paths_below(java, plan.executables);
    written.files.insert(written.files.end(), executables.begin(), executables.end());
    // An executable the batch fetched or found is named twice: flushed once.
    std::sort(written.files.begin(), written.files.end());
    written.files.erase(std::unique(written.files.begin(), written.files.end()), written.files.end());
    std::vector<fs::path> made = plan.folders;
    for (const auto& link : plan.links) made.push_back(link.path);
    auto entries = paths_below(java, made);
    written.entries.insert(written.entries.end(), entries.begin(), entries.end());
    CORV_TRY(sync_written(java, written));
    return write_atomic(dir / kMarkerName, version, false);
}

}  // namespace

std::optional<std::string> java_platform_key(const HostPlatform& platform) {
    struct Row {
        OsKind os;
        std::string_view arch;
        std::string_view key;
    };
    static constexpr Row kKeys[] = {
        {OsKind::Windows, "x86", "windows-x86"}, {OsKind::Windows, "x86_64", "windows-x64"},
        {OsKind::Windows, "arm64", "windows-arm64"}, {OsKind::Mac, "x86_64", "mac-os"},
        {OsKind::Mac, "arm64", "mac-os-arm64"},     {OsKind::Linux, "x86", "linux-i386"},
        {OsKind::Linux, "x86_64", "linux"},
    };
    for (const auto& row : kKeys)
        if (row.os == platform.os && row.arch == platform.arch) return std::string(row.key);
    return std::nullopt;
}

fs::path java_executable(const fs::path& runtime_dir, OsKind os) {
    switch (os) {
        case OsKind::Windows: return runtime_dir / "bin" / "java.exe";
        case OsKind::Mac: return runtime_dir / "jre.bundle" / "Contents" / "Home" / "bin" / "java";
        case OsKind::Linux: break;
    }
    return runtime_dir / "bin" / "java";
}

std::optional<fs::path> installed_java(const fs::path& data_root, OsKind os, std::string_view component) {
    if (!check_component(component)) return std::nullopt;
    auto dir = java_runtime_dir(data_root, component);
    auto version = read_marker_text(dir / kMarkerName);
    if (!version || version->empty()) return std::nullopt;
    auto exe = java_executable(dir, os);
    if (!exists_no_error(exe)) return std::nullopt;
    return exe;
}

Task<std::optional<std::string>> read_version_marker(fs::path marker) {
    auto read = [&marker]() -> Result<std::optional<std::string>> { return read_marker_text(marker); };
    auto r = co_await run_blocking_fs(read);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

Result<fs::path> runtime_path(const fs::path& runtime_dir, std::string_view manifest_path) {
    fs::path relative(manifest_path);
    if (manifest_path.empty() || !is_contained_path({}, relative))
        return CoreError::invalid_data(
            fmt::format("runtime manifest names a path outside the runtime: {}", manifest_path));
    return runtime_dir / relative;
}

Status clear_java_markers(const fs::path& data_root) {
    auto java_dir = shared_java_dir(data_root);
    int dfd = ::open(java_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        if (errno == ENOENT) return {};
        return io_error_at_errno(java_dir, errno);
    }
    FolderHandle folder(dfd);
    auto names = list_folder(folder);
    if (!names) return io_error_at_errno(java_dir, EIO);
    for (const auto& name : *names) {
        // Entered without following a link: a link here leads to a folder
        // that is not a runtime of ours, and a stray file holds no marker.
        int efd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (efd < 0) {
            if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
            return io_error_at_errno(java_dir / name, errno);
        }
        FolderHandle entry(efd);
        if (::unlinkat(entry.fd(), std::string(kMarkerName).c_str(), 0) != 0 && errno != ENOENT)
            return io_error_at_errno(java_dir / name / kMarkerName, errno);
    }
    return {};
}

Task<Result<RuntimeIndex>> get_runtime_index(Downloader network, std::string url) {
    co_return co_await get_json<RuntimeIndex>(std::move(network), std::move(url), kMaxRuntimeIndexBytes);
}

Task<Result<fs::path>> ensure_java_runtime(JavaInstall in) {
    auto key = java_platform_key(in.platform);
    if (!key) co_return CoreError::java_unavailable(in.component);
    CORV_CO_TRY(check_component(in.component));

    const auto dir = java_runtime_dir(in.data_root, in.component);
    const auto marker = dir / kMarkerName;
    const auto exe = java_executable(dir, in.platform.os);

    auto index = co_await get_runtime_index(in.network, in.index_url);
    if (!index) {
        auto installed = co_await read_version_marker(marker);
        if (installed && exists_no_error(exe)) {
            log::warn(kLog, "JRE index unreachable, using the installed runtime",
                      {{"error", index.error().message()}, {"component", in.component}});
            co_return exe;
        }
        co_return std::move(index).error();
    }

    const RuntimeEntry* entry = nullptr;
    if (auto platform = index->find(*key); platform != index->end()) {
        if (auto list = platform->second.find(in.component); list != platform->second.end() && !list->second.empty())
            entry = &list->second.front();
    }
    if (!entry) co_return CoreError::java_unavailable(in.component);
    const std::string version = entry->version.name;

    auto installed = co_await read_version_marker(marker);
    if (installed && *installed == version && exists_no_error(exe)) co_return exe;

    CORV_CO_TRY(check_document_url(in.urls, entry->manifest.url));
    // A killed install's temporaries, those of a component no version names
    // any more included; the downloads sweep only below their own folders.
    (void)co_await run_blocking_fs([&]() -> Status {
        if (in.network.swept) in.network.swept->sweep_once(shared_java_dir(in.data_root));
        return {};
    });
    auto manifest_file = java_manifest_path(in.data_root, in.component);
    DownloadJob manifest_job{entry->manifest.url, manifest_file, entry->manifest.sha1, entry->manifest.size,
                             manifest_file.parent_path(), DownloadKind::Document};
    manifest_job.max_bytes = kMaxDataFileBytes;
    auto manifest_fetched = co_await download_with_retries(in.network, manifest_job);
    if (!manifest_fetched) co_return std::move(manifest_fetched).error();

    auto walk = [&]() -> Result<Plan> {
        auto manifest = read_json_file<RuntimeManifest>(manifest_file);
        if (!manifest) return std::move(manifest).error();
        if (!manifest->has_value()) return io_error_at_errno(manifest_file, ENOENT);
        return walk_manifest(**manifest, dir, in.urls);
    };
    auto plan = co_await run_blocking_fs(walk);
    if (!plan) co_return std::move(plan).error();

    auto fetched = co_await download_all(in.network, plan->jobs, in.progress);
    if (!fetched) co_return std::move(fetched).error();
    fetched->add_one(manifest_file, *manifest_fetched);

    auto finish = [&]() -> Status {
        return finish_runtime(shared_java_dir(in.data_root), dir, *plan, *fetched, version);
    };
    CORV_CO_TRY(co_await run_blocking_fs(finish));
    co_return exe;
}

}  // namespace corv::java
