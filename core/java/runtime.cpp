#include "core/java/runtime.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/fd_io.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/fs/temp_sweep.hpp"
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

// The marker of the component's current build, read through its link, when
// its executable can be run. None when "<component>" is neither a folder
// nor a link to one of its builds: a link planted there leads elsewhere.
std::optional<std::string> current_marker(const fs::path& data_root, std::string_view component, OsKind os) {
    if (!current_build(data_root, component)) return std::nullopt;
    const auto dir = java_runtime_dir(data_root, component);
    auto marker = read_marker_text(dir / kVersionMarker);
    if (!marker || !runnable(java_executable(dir, os))) return std::nullopt;
    return marker;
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

// Which builds lie on another disk than the new one: their files are
// copied, not linked. One that cannot be looked at counts as one.
std::vector<bool> on_other_disk(std::span<const BuildSource> builds, const fs::path& staging) {
    struct stat here {};
    const bool placed = ::stat(staging.c_str(), &here) == 0;
    std::vector<bool> elsewhere;
    for (const auto& build : builds) {
        struct stat st {};
        elsewhere.push_back(!placed || ::stat(build.folder.c_str(), &st) != 0 || st.st_dev != here.st_dev);
    }
    return elsewhere;
}

// Where a file of the new build is taken from: the first build with a
// regular file at its path of the size the manifest declares (one of
// another size would be fetched anyway: a link to it is of no use), those
// on the new build's disk first, whose files are linked.
struct Found {
    std::size_t build;  // among the sources
    mode_t mode;
};

std::vector<std::optional<Found>> find_in_builds(const Plan& plan, const fs::path& staging,
                                                 std::span<const BuildSource> builds, const std::vector<bool>& elsewhere) {
    std::vector<std::size_t> order(builds.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_partition(order.begin(), order.end(), [&](std::size_t b) { return !elsewhere[b]; });
    std::vector<std::optional<Found>> found(plan.jobs.size());
    // One build at a time: each holds a few folders open.
    for (std::size_t b : order) {
        OpenFolders folders(builds[b].folder);
        for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
            if (found[i]) continue;
            auto parent = folders.parent(relative_in(staging, plan.jobs[i].path), false);
            struct stat st {};
            if (parent && ::fstatat(parent->dir, parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == plan.jobs[i].size.value_or(0))
                found[i] = Found{b, st.st_mode};
        }
    }
    return found;
}

// The bytes the new build needs written beside the builds there are: every
// file no build has at its path and size (one that changed at the same size
// is not counted: the check is a bound, not a promise), and every file taken
// as a copy: from another disk, from every build where the file system
// refuses a second link, and an executable whose shared file is copied
// before its permission changes.
std::uint64_t bytes_to_write(const Plan& plan, std::span<const std::optional<Found>> found,
                             const std::vector<bool>& elsewhere, const fs::path& staging) {
    std::optional<bool> refused;  // probed once, for the first link counted on
    const std::set<fs::path> executables(plan.executables.begin(), plan.executables.end());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
        const std::uint64_t size = plan.jobs[i].size.value_or(0);
        if (!found[i] || elsewhere[found[i]->build]) {
            total += size;
            continue;
        }
        if (!refused) refused = links_refused_in(staging);
        if (*refused || (executables.contains(plan.jobs[i].path) && (found[i]->mode & 0755) != 0755)) total += size;
    }
    return total;
}

// Whether the build holds a file of its manifest, fetched or taken.
bool holds_files(const Plan& plan) {
    for (const auto& job : plan.jobs)
        if (is_regular_file_here(job.path)) return true;
    return false;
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
    auto marker = read_marker_text(*current / kVersionMarker);
    if (!marker || *marker != version || !runnable(java_executable(*current, os))) return false;
    for (const auto& link : plan.links) {
        std::error_code ec;
        auto there = fs::read_symlink(*current / relative_in(staging, link.path), ec);
        if (ec || there.native() != link.target) return false;
    }
    return true;
}

// What a build's marker vouches for reaches the disk first, below `builds`:
// the bytes of every file of the build that may not be there yet (fetched
// and not flushed, copied, linked from a partial build, or found in place:
// a killed install may have left them in memory only), the executables
// whose mode changed, and the names of all it holds, files, folders and
// links. A file linked from a complete build is a new name for bytes its
// marker vouched for already, and each flush of a file forces a commit of
// the file system's journal: only its name is flushed.
Status flush_build(const fs::path& builds, const Plan& plan, const Fetched& fetched,
                   const std::vector<fs::path>& on_disk, const std::vector<fs::path>& modes_changed) {
    Written written = fetched.below(builds);
    written.modes = true;
    auto named = paths_below(builds, on_disk);
    std::sort(named.begin(), named.end());
    std::erase_if(written.files, [&](const std::string& file) { return std::binary_search(named.begin(), named.end(), file); });
    written.entries.insert(written.entries.end(), named.begin(), named.end());
    auto changed = paths_below(builds, modes_changed);
    written.files.insert(written.files.end(), changed.begin(), changed.end());
    // A file named twice (an executable the batch fetched) is flushed once.
    std::sort(written.files.begin(), written.files.end());
    written.files.erase(std::unique(written.files.begin(), written.files.end()), written.files.end());
    std::vector<fs::path> made = plan.folders;
    for (const auto& link : plan.links) made.push_back(link.path);
    auto entries = paths_below(builds, made);
    written.entries.insert(written.entries.end(), entries.begin(), entries.end());
    return sync_written(builds, written);
}

Task<void> tidy(const JavaInstall& in) {
    (void)co_await run_blocking_fs([&]() -> Status {
        tidy_builds(in.data_root, in.component, in.game_runs);
        return {};
    });
}

// The version the current build's marker names, when it can be run.
Task<std::optional<std::string>> marker_now(const JavaInstall& in) {
    auto read = [&]() -> Result<std::optional<std::string>> {
        return current_marker(in.data_root, in.component, in.platform.os);
    };
    auto marker = co_await run_blocking_fs(read);
    co_return marker ? std::move(*marker) : std::nullopt;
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
    auto version = current_marker(data_root, component, os);
    if (!version || version->empty()) return std::nullopt;
    return java_executable(java_runtime_dir(data_root, component), os);
}

Result<std::optional<GameRuntime>> hold_game_runtime(const fs::path& data_root, std::string_view component,
                                                     const fs::path& executable, OsKind os) {
    // The runtime folder the executable lies in, as `java_executable` places it.
    const fs::path tail = java_executable(fs::path(), os);
    fs::path folder = executable;
    for (auto part = tail.begin(); part != tail.end(); ++part) folder = folder.parent_path();
    if (java_executable(folder, os) != executable) return std::optional<GameRuntime>();
    auto hold = hold_build_for_game(data_root, component, folder);
    if (!hold) return std::move(hold).error();
    if (!*hold) return std::optional<GameRuntime>();
    fs::path exe = java_executable((*hold)->folder(), os);
    return std::optional<GameRuntime>(GameRuntime{std::move(**hold), std::move(exe)});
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

namespace {

// A new build being assembled: its folder, the walk of its manifest, and
// what it took from the builds there are.
struct Assembly {
    Staging staging;
    Plan plan;
    std::vector<fs::path> on_disk;  // linked from a complete build
};

// Starts a new build of the component from the manifest at `manifest_file`:
// every file the builds there are have at its path and size is taken from
// them, once the room the build needs is checked. Blocking; the caller holds
// the component's builds.
Result<Assembly> assemble(const JavaInstall& in, const fs::path& manifest_file) {
    auto manifest = read_json_file<RuntimeManifest>(manifest_file);
    if (!manifest) return std::move(manifest).error();
    if (!manifest->has_value()) return io_error_at_errno(manifest_file, ENOENT);
    auto staging = Staging::start(in.data_root, in.component);
    if (!staging) return std::move(staging).error();
    auto plan = walk_manifest(**manifest, staging->path(), in.urls);
    if (!plan) return std::move(plan).error();
    const auto sources = build_sources(in.data_root, in.component);
    const auto elsewhere = on_other_disk(sources, staging->path());
    const auto found = find_in_builds(*plan, staging->path(), sources, elsewhere);
    // The room the build needs, before anything is fetched or taken.
    const std::uint64_t need = bytes_to_write(*plan, found, elsewhere, staging->path());
    if (auto free = free_space_bytes(java_builds_dir(in.data_root)); free && *free < need)
        return CoreError::disk_full((need + (1u << 20) - 1) >> 20, *free >> 20);
    Assembly a{std::move(*staging), std::move(*plan), {}};
    for (std::size_t i = 0; i < a.plan.jobs.size(); ++i) {
        if (!found[i]) continue;
        const BuildSource& source = sources[found[i]->build];
        const fs::path& path = a.plan.jobs[i].path;
        Given given{};
        auto took = a.staging.take_from(source.folder, relative_in(a.staging.path(), path), given);
        if (!took) return std::move(took).error();
        if (!*took) continue;
        if (given == Given::Linked && source.complete) a.on_disk.push_back(path);
    }
    return a;
}

// A build that stopped, kept aside on the blocking pool; one that cannot be
// kept costs only its files, fetched again by the next.
Task<void> give_up(const JavaInstall& in, Assembly& a) {
    if (auto kept = co_await run_blocking_fs([&] { return keep_aside(a.staging, holds_files(a.plan)); }); !kept)
        log::warn(kLog, "a java runtime build that stopped could not be kept; its files are fetched again",
                  {{"component", in.component}, {"error", kept.error().message()}});
}

// Seals the files of a build whose downloads all passed: the executables
// given their permission, the links made, then every link checked again.
// Gives the executables whose mode changed.
Result<std::vector<fs::path>> seal_files(const Assembly& a) {
    std::error_code ec;
    auto root = fs::canonical(a.staging.path(), ec);
    if (ec) return io_error_at(a.staging.path(), ec);
    std::vector<fs::path> modes_changed;
    for (const auto& executable : a.plan.executables) {
        auto changed = make_executable(root, executable);
        if (!changed) return std::move(changed).error();
        if (*changed) modes_changed.push_back(executable);
    }
    for (const auto& link : a.plan.links) CORV_TRY(place_link(root, link));
    CORV_TRY(recheck_links(root, a.plan.links));
    return modes_changed;
}

// What the fetches of a new build gave.
struct Fetches {
    fs::path manifest_file;
    bool manifest_fetched = false;
    Fetched files;
};

// What the build's marker will vouch for reaches the disk: the manifest
// kept below "shared/java", and the build's files below "builds".
Status flush_sealed(const JavaInstall& in, const Assembly& a, const Fetches& fetches,
                    const std::vector<fs::path>& modes_changed) {
    const fs::path java = shared_java_dir(in.data_root);
    Fetched manifest;
    manifest.add_one(fetches.manifest_file, fetches.manifest_fetched);
    Written manifest_written = manifest.below(java);
    manifest_written.modes = true;
    CORV_TRY(sync_written(java, manifest_written));
    return flush_build(java_builds_dir(in.data_root), a.plan, fetches.files, a.on_disk, modes_changed);
}

// How a new build ended: switched in, kept aside until no game runs on the
// runtime installed in place, or not needed (the current one found whole).
enum class Finished { Switched, Waits, Whole };

// Assembles, verifies and switches in a new build of the component for the
// index's `entry`, holding the component's builds; gives its executable.
Task<Result<fs::path>> build_runtime(const JavaInstall& in, const RuntimeEntry& entry) {
    const auto exe = java_executable(java_runtime_dir(in.data_root, in.component), in.platform.os);
    const auto java = shared_java_dir(in.data_root);
    const auto builds = java_builds_dir(in.data_root);
    const std::string version = entry.version.name;

    // One job at a time builds the component; one that waited finds what the
    // other switched in, or what a switch cut short left, completed.
    auto hold = co_await hold_builds(in.data_root, in.component, in.network.cancel);
    if (!hold) co_return std::move(hold).error();
    (void)co_await run_blocking_fs([&]() -> Status {
        settle_killed_switch(in.data_root, in.component, game_may_run(in.game_runs));
        return {};
    });
    if (!in.verify && co_await marker_now(in) == version) co_return exe;

    // The builds killed installs were assembling are kept for this one
    // before "builds" is swept (what a killed removal left goes with it).
    // The other temporaries of killed installs, those of a component no
    // version names any more included, go with a sweep of the whole tree
    // once no game runs: a switch cut short may have left the folder a game
    // runs on in a temporary's name. The downloads sweep only below their
    // own folders.
    (void)co_await run_blocking_fs([&]() -> Status {
        adopt_killed_builds(in.data_root);
        if (in.network.swept && !game_may_run(in.game_runs)) in.network.swept->sweep_once(java);
        sweep_temporaries(builds);
        return {};
    });
    Fetches fetches{java_manifest_path(in.data_root, in.component), false, {}};
    DownloadJob manifest_job{entry.manifest.url, fetches.manifest_file, entry.manifest.sha1, entry.manifest.size,
                             fetches.manifest_file.parent_path(), DownloadKind::Document};
    manifest_job.max_bytes = kMaxDataFileBytes;
    auto manifest_fetched = co_await download_with_retries(in.network, manifest_job);
    if (!manifest_fetched) co_return std::move(manifest_fetched).error();
    fetches.manifest_fetched = *manifest_fetched;

    // The new build, assembled aside: the files other builds have already
    // are taken from them, the downloads judge them all.
    const auto current = current_build(in.data_root, in.component);
    const bool in_place = current == java_runtime_dir(in.data_root, in.component);
    auto assembly = co_await run_blocking_fs([&] { return assemble(in, fetches.manifest_file); });
    if (!assembly) co_return std::move(assembly).error();
    auto fetched = co_await download_all(in.network, assembly->plan.jobs, in.progress);
    if (!fetched) {
        co_await give_up(in, *assembly);
        co_return std::move(fetched).error();
    }
    const bool downloaded = !fetched->flushed.empty() || !fetched->unflushed.empty();
    fetches.files = std::move(*fetched);

    auto finish = [&]() -> Result<Finished> {
        auto modes_changed = seal_files(*assembly);
        if (!modes_changed) return std::move(modes_changed).error();
        // A repair that found the current build whole leaves it as it is.
        if (in.verify && !downloaded && modes_changed->empty() &&
            current_matches(current, assembly->staging.path(), assembly->plan, version, in.platform.os)) {
            assembly->staging.abandon();
            return Finished::Whole;
        }
        CORV_TRY(flush_sealed(in, *assembly, fetches, *modes_changed));
        auto switched = switch_build(assembly->staging, version, in_place, holds_files(assembly->plan), in.game_runs);
        if (!switched) return std::move(switched).error();
        return *switched == SwitchOutcome::Waits ? Finished::Waits : Finished::Switched;
    };
    auto finished = co_await run_blocking_fs(finish);
    if (!finished) {
        co_await give_up(in, *assembly);
        co_return std::move(finished).error();
    }
    if (*finished == Finished::Waits) {
        log::info(kLog, "a game runs on the java runtime installed in place; its new build is switched in after it",
                  {{"component", in.component}, {"version", version}});
        // A repair that found the runtime wrong has mended nothing yet: it
        // says so, rather than report the runtime whole.
        if (in.verify)
            co_return CoreError::busy(BusyCause::RuntimeInUse, fmt::format(
                "the Java runtime {} cannot be repaired while a game runs on it; its mended build is put in place "
                "at the next play after the game has ended",
                in.component));
    }
    co_return exe;
}

}  // namespace

Task<Result<fs::path>> ensure_java_runtime(JavaInstall in) {
    auto key = java_platform_key(in.platform);
    if (!key) co_return CoreError::java_unavailable(in.component);
    CORV_CO_TRY(check_component(in.component));
    const auto exe = java_executable(java_runtime_dir(in.data_root, in.component), in.platform.os);

    auto index = co_await get_runtime_index(in.network, in.index_url);
    if (!index) {
        // A repair cannot check the runtime without its manifest: it fails,
        // having changed nothing.
        if (in.verify) co_return std::move(index).error();
        co_await tidy(in);
        if (co_await marker_now(in)) {
            log::warn(kLog, "JRE index unreachable, using the installed runtime",
                      {{"error", index.error().message()}, {"component", in.component}});
            co_return exe;
        }
        auto whole = co_await run_blocking_fs(
            [&] { return whole_build_beside_link(in.data_root, in.component, in.platform.os, index.error()); });
        if (!whole) co_return std::move(whole).error();
        if (*whole) co_return std::move(**whole);
        co_return std::move(index).error();
    }

    const RuntimeEntry* entry = nullptr;
    if (auto platform = index->find(*key); platform != index->end()) {
        if (auto list = platform->second.find(in.component); list != platform->second.end() && !list->second.empty())
            entry = &list->second.front();
    }
    if (!entry) co_return CoreError::java_unavailable(in.component);
    if (!in.verify && co_await marker_now(in) == entry->version.name) {
        co_await tidy(in);
        co_return exe;
    }
    CORV_CO_TRY(check_document_url(in.urls, entry->manifest.url));
    co_return co_await build_runtime(in, *entry);
}

}  // namespace corv::java
