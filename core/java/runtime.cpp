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
#include "core/java/builds.hpp"
#include "core/log.hpp"
#include "core/net/batch.hpp"
#include "core/net/json_request.hpp"
#include "core/paths.hpp"
#include "core/system/system.hpp"

namespace corv::java {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::java";
constexpr std::string_view kMarkerName = ".version";
// The folders beside the runtimes that keep their manifests and builds.
constexpr std::string_view kManifestsFolder = "manifests";
constexpr std::string_view kBuildsFolder = "builds";

// A component becomes a folder name: one plain name, and not the name of a
// folder beside the runtimes.
Status check_component(std::string_view component) {
    if (!is_plain_name(component) || component == kManifestsFolder || component == kBuildsFolder)
        return CoreError::invalid_data(
            fmt::format("java runtime component is not a plain folder name: {}", debug_quoted(component)));
    return {};
}

// Whether the executable can be started: there, with its permission.
bool runnable(const fs::path& exe) { return ::access(exe.c_str(), X_OK) == 0; }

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

// `full` below the build folder `dir`, "/"-separated.
std::string relative_in(const fs::path& dir, const fs::path& full) { return full.lexically_relative(dir).generic_string(); }

// Walks the manifest for a build assembled in the new folder `dir`: checks
// every path, link and address, creates the folders, and lists the
// downloads, executables and links. Stops at the first bad entry.
Result<Plan> walk_manifest(const RuntimeManifest& manifest, const fs::path& dir, UrlPolicy urls) {
    Plan plan;
    std::error_code ec;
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

// The bytes a build needs written beside the one it follows: every file the
// manifest lists that the current build lacks at the same path and size (a
// file that changed at the same size is not counted: the check is a
// bound, not a promise).
std::uint64_t bytes_to_write(const Plan& plan, const fs::path& staging, const std::optional<fs::path>& current) {
    std::uint64_t total = 0;
    for (const auto& job : plan.jobs) {
        const std::uint64_t size = job.size.value_or(0);
        struct stat st {};
        if (current && ::lstat((*current / relative_in(staging, job.path)).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) == size)
            continue;
        total += size;
    }
    return total;
}

// Adds rwxr-xr-x to a file the manifest marks executable. The file is
// opened without following a link, so the change lands on the build's own
// file and nowhere else; a file it shares with the build it follows (a
// second link to the same bytes) is copied first, so that the current build
// is not changed under its marker. Gives whether its mode changed.
Result<bool> make_executable(const fs::path& root, const fs::path& path) {
    auto inside = physically_within(root, path.parent_path());
    if (!inside) return std::move(inside).error();
    if (!*inside)
        return CoreError::invalid_data(fmt::format("runtime file {} leads outside the runtime", path_text(path)));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return io_error_at_errno(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_error_at_errno(path, errno);
    if (!S_ISREG(st.st_mode)) return io_error_at_errno(path, EINVAL);
    const mode_t wanted = (st.st_mode & 07777) | 0755;
    if (wanted == (st.st_mode & 07777)) return false;
    if (st.st_nlink > 1) {
        auto copy = TempEntry::copy(path, path, 0700);
        if (!copy) return std::move(copy).error();
        if (::fchmod(copy->fd(), wanted) != 0) return io_error_at_errno(copy->path(), errno);
        CORV_TRY(copy->commit());
        return true;
    }
    if (::fchmod(fd.get(), wanted) != 0) return io_error_at_errno(path, errno);
    return true;
}

// Puts one link in place. Its target must resolve inside the runtime as the
// folders on disk are, not only as written. A file or folder the manifest
// also names at its path stays.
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
    if (::lstat(link.path.c_str(), &st) == 0) return {};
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

// Whether the current build stands as the new one would: the version its
// marker names, its executable runnable and every link as the manifest
// writes it. Its files were judged by the downloads already.
bool current_matches(const std::optional<fs::path>& current, const fs::path& staging, const Plan& plan,
                     const std::string& version, OsKind os) {
    if (!current) return false;
    auto marker = read_marker_text(*current / kMarkerName);
    if (!marker || *marker != version || !runnable(java_executable(*current, os))) return false;
    for (const auto& link : plan.links) {
        std::error_code ec;
        auto there = fs::read_symlink(*current / relative_in(staging, link.path), ec);
        if (ec || there.native() != link.target) return false;
    }
    return true;
}

// What a build's marker vouches for reaches the disk first below `java`
// (the folder of the runtimes and of their manifests): the manifest and
// every file of the build, those taken from the current build and those
// found in place too (a killed install may have left them in memory only),
// with the modes of the executables, and the folders and links it made.
Status flush_build(const fs::path& java, const Plan& plan, const Fetched& fetched, const std::vector<fs::path>& taken) {
    Written written = fetched.below(java);
    written.modes = true;
    for (const auto* paths : {&plan.executables, &taken}) {
        auto below = paths_below(java, *paths);
        written.files.insert(written.files.end(), below.begin(), below.end());
    }
    // A file named twice (an executable the batch fetched) is flushed once.
    std::sort(written.files.begin(), written.files.end());
    written.files.erase(std::unique(written.files.begin(), written.files.end()), written.files.end());
    std::vector<fs::path> made = plan.folders;
    for (const auto& link : plan.links) made.push_back(link.path);
    auto entries = paths_below(java, made);
    written.entries.insert(written.entries.end(), entries.begin(), entries.end());
    return sync_written(java, written);
}

// Removes the builds that are no longer current, when nobody else holds
// the component's builds and no game runs; `held` when this job holds them.
void remove_unused_builds(const JavaInstall& in, bool held) {
    if (!in.game_runs || !has_old_builds(in.data_root, in.component) || in.game_runs()) return;
    std::optional<BuildsHold> hold;
    if (!held) {
        auto tried = try_hold_builds(in.data_root, in.component);
        if (!tried || !*tried) return;
        hold = std::move(*tried);
    }
    remove_old_builds(in.data_root, in.component);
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
    if (!runnable(exe)) return std::nullopt;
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
    const auto java = shared_java_dir(in.data_root);

    auto index = co_await get_runtime_index(in.network, in.index_url);
    if (!index) {
        // A repair cannot check the runtime without its manifest: it fails,
        // having changed nothing.
        std::optional<std::string> installed;
        if (!in.verify) installed = co_await read_version_marker(marker);
        if (installed && runnable(exe)) {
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
    CORV_CO_TRY(check_document_url(in.urls, entry->manifest.url));

    auto installed_now = [&]() -> Task<bool> {
        auto installed = co_await read_version_marker(marker);
        co_return installed && *installed == version && runnable(exe);
    };
    if (!in.verify && co_await installed_now()) {
        (void)co_await run_blocking_fs([&]() -> Status {
            remove_unused_builds(in, false);
            return {};
        });
        co_return exe;
    }

    // One job at a time builds the component; one that waited finds what the
    // other switched in.
    auto hold = co_await hold_builds(in.data_root, in.component, in.network.cancel);
    if (!hold) co_return std::move(hold).error();
    if (!in.verify && co_await installed_now()) co_return exe;

    // A killed install's temporaries, those of a component no version names
    // any more included; the downloads sweep only below their own folders.
    // The builds folder is swept at every build: a build another process
    // left when it was killed is nobody's now.
    (void)co_await run_blocking_fs([&]() -> Status {
        if (in.network.swept) in.network.swept->sweep_once(java);
        sweep_temporaries(java_builds_dir(in.data_root));
        return {};
    });
    auto manifest_file = java_manifest_path(in.data_root, in.component);
    DownloadJob manifest_job{entry->manifest.url, manifest_file, entry->manifest.sha1, entry->manifest.size,
                             manifest_file.parent_path(), DownloadKind::Document};
    manifest_job.max_bytes = kMaxDataFileBytes;
    auto manifest_fetched = co_await download_with_retries(in.network, manifest_job);
    if (!manifest_fetched) co_return std::move(manifest_fetched).error();

    // The new build, assembled aside: the files the current build has
    // already are taken from it, the downloads judge them all.
    const auto current = current_build(in.data_root, in.component);
    struct Assembly {
        Staging staging;
        Plan plan;
        std::vector<fs::path> taken;
    };
    auto assemble = [&]() -> Result<Assembly> {
        auto manifest = read_json_file<RuntimeManifest>(manifest_file);
        if (!manifest) return std::move(manifest).error();
        if (!manifest->has_value()) return io_error_at_errno(manifest_file, ENOENT);
        auto staging = Staging::start(in.data_root, in.component);
        if (!staging) return std::move(staging).error();
        auto plan = walk_manifest(**manifest, staging->path(), in.urls);
        if (!plan) return std::move(plan).error();
        // The room the build needs beside the current one, before anything
        // is fetched or taken.
        const std::uint64_t need = bytes_to_write(*plan, staging->path(), current);
        if (auto free = free_space_bytes(java); free && *free < need)
            return CoreError::disk_full((need + (1u << 20) - 1) >> 20, *free >> 20);
        std::vector<fs::path> taken;
        if (current) {
            for (const auto& job : plan->jobs) {
                auto took = staging->take_from(*current, relative_in(staging->path(), job.path));
                if (!took) return std::move(took).error();
                if (*took) taken.push_back(job.path);
            }
        }
        return Assembly{std::move(*staging), std::move(*plan), std::move(taken)};
    };
    auto assembly = co_await run_blocking_fs(assemble);
    if (!assembly) co_return std::move(assembly).error();

    // A build given up is removed on the blocking pool: it may hold the
    // whole runtime.
    auto abandon = [&]() -> Task<void> {
        (void)co_await run_blocking_fs([&]() -> Status {
            assembly->staging.abandon();
            return {};
        });
    };
    auto fetched = co_await download_all(in.network, assembly->plan.jobs, in.progress);
    if (!fetched) {
        co_await abandon();
        co_return std::move(fetched).error();
    }
    const bool downloaded = !fetched->flushed.empty() || !fetched->unflushed.empty();
    fetched->add_one(manifest_file, *manifest_fetched);

    auto finish = [&]() -> Status {
        Staging& staging = assembly->staging;
        const Plan& plan = assembly->plan;
        std::error_code ec;
        auto root = fs::canonical(staging.path(), ec);
        if (ec) return io_error_at(staging.path(), ec);
        bool modes_changed = false;
        for (const auto& executable : plan.executables) {
            auto changed = make_executable(root, executable);
            if (!changed) return std::move(changed).error();
            modes_changed = modes_changed || *changed;
        }
        for (const auto& link : plan.links) CORV_TRY(place_link(root, link));
        CORV_TRY(recheck_links(root, plan.links));
        // A repair that found the current build whole leaves it as it is.
        if (in.verify && !downloaded && !modes_changed &&
            current_matches(current, staging.path(), plan, version, in.platform.os)) {
            staging.abandon();
            return {};
        }
        CORV_TRY(flush_build(java, plan, *fetched, assembly->taken));
        CORV_TRY(write_atomic(staging.path() / kMarkerName, version, false));
        CORV_TRY(sync_written(java, Written{{}, paths_below(java, std::vector<fs::path>{staging.path() / kMarkerName})}));
        CORV_TRY(staging.switch_in());
        log::info(kLog, "java runtime switched to a new build", {{"component", in.component}, {"version", version}});
        remove_unused_builds(in, true);
        return {};
    };
    auto finished = co_await run_blocking_fs(finish);
    if (!finished) {
        co_await abandon();
        co_return std::move(finished).error();
    }
    co_return exe;
}

}  // namespace corv::java
