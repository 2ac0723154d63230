#include "core/install/install.hpp"

#include <cerrno>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_file.hpp"
#include "core/install/libraries.hpp"
#include "core/java/runtime.hpp"
#include "core/log.hpp"
#include "core/net/batch.hpp"
#include "core/net/json_request.hpp"
#include "core/paths.hpp"

namespace corv::install {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::install";

// A document the install has just put in place: missing or unreadable is
// `Io` at its path, content of the wrong shape `InvalidData`.
template <class T>
Result<T> read_document(const fs::path& path) {
    auto document = read_json_file<T>(path);
    if (!document) return std::move(document).error();
    if (!document->has_value()) return io_error_at_errno(path, ENOENT);
    return std::move(**document);
}

// One job per distinct object hash, in the index's order. Every hash is
// checked before anything is fetched: it becomes a file name and a URL.
Result<std::vector<DownloadJob>> asset_object_jobs(const InstallContext& ctx, const AssetIndex& index) {
    const fs::path objects = asset_objects_dir(ctx.data_root);
    std::vector<DownloadJob> jobs;
    std::set<std::string_view> seen;
    for (const auto& [name, object] : index.objects) {
        const std::string& hash = object.hash;
        if (!is_sha1_hex(hash))
            return CoreError::invalid_data(
                fmt::format("asset index names an object with a hash that is not a SHA-1: {}", hash));
        if (!seen.insert(hash).second) continue;
        const std::string prefix = hash.substr(0, 2);
        jobs.push_back(DownloadJob{fmt::format("{}/{}/{}", ctx.endpoints.asset_objects, prefix, hash),
                                   objects / prefix / hash, hash, object.size, objects, DownloadKind::Asset});
    }
    return jobs;
}

Task<Status> install_assets(const InstallContext& ctx, const AssetIndexRef& ref, const ProgressSink& progress) {
    auto index = asset_index_path(ctx.data_root, ref.id);
    if (!index) co_return std::move(index).error();
    // Indexes and objects are two trees of downloads; a killed install's
    // temporaries go from both, whichever this install writes.
    (void)co_await run_blocking_fs([&]() -> Status {
        if (ctx.network.swept) ctx.network.swept->sweep_once(shared_assets_dir(ctx.data_root));
        return {};
    });
    CORV_CO_TRY(check_document_url(ctx.urls, ref.url));
    DownloadJob index_job{ref.url, *index, ref.sha1, ref.size, asset_indexes_dir(ctx.data_root), DownloadKind::Document};
    index_job.max_bytes = kMaxDataFileBytes;
    auto index_fetched = co_await download_with_retries(ctx.network, index_job);
    if (!index_fetched) co_return std::move(index_fetched).error();

    const fs::path marker = fs::path(*index).replace_extension("complete");
    auto read_marker = [&marker]() -> Result<std::optional<std::string>> { return read_marker_text(marker); };
    auto vouched = co_await run_blocking_fs(read_marker);
    if (vouched && *vouched && same_digest(**vouched, ref.sha1)) co_return Status{};

    auto walk = [&]() -> Result<std::vector<DownloadJob>> {
        auto parsed = read_document<AssetIndex>(*index);
        if (!parsed) return std::move(parsed).error();
        return asset_object_jobs(ctx, *parsed);
    };
    auto jobs = co_await run_blocking_fs(walk);
    if (!jobs) co_return std::move(jobs).error();
    auto fetched = co_await download_all(ctx.network, std::move(*jobs), progress);
    if (!fetched) co_return std::move(fetched).error();

    // The marker vouches for the index and every object it names: they reach
    // the disk first, those found in place too (a killed install may have
    // left them in memory only). The writes of those fetched started as each
    // completed.
    fetched->add_one(*index, *index_fetched);
    auto write_marker = [&]() -> Status {
        const fs::path assets = shared_assets_dir(ctx.data_root);
        CORV_TRY(sync_written(assets, fetched->below(assets)));
        return write_atomic(marker, ref.sha1, false);
    };
    auto written = co_await run_blocking_fs(write_marker);
    co_return written;
}

}  // namespace

std::optional<VersionJson> read_saved_json(const fs::path& path) {
    auto bytes = read_file_if_exists(path);
    if (!bytes || !bytes->has_value()) return std::nullopt;
    auto version = json::from_text<VersionJson>(**bytes);
    if (!version) {
        log::warn(kLog, "saved JSON is corrupt, ignoring it",
                  {{"path", path_text(path)}, {"error", version.error().text()}});
        return std::nullopt;
    }
    return std::move(*version);
}

Task<std::optional<VersionJson>> load_saved_json(fs::path path) {
    auto read = [&path]() -> Result<std::optional<VersionJson>> { return read_saved_json(path); };
    auto version = co_await run_blocking_fs(read);
    if (!version) co_return std::nullopt;
    co_return std::move(*version);
}

Task<Result<VersionManifest>> get_version_manifest(Downloader network, std::string url) {
    co_return co_await get_json<VersionManifest>(std::move(network), std::move(url), kMaxVersionManifestBytes);
}

Task<Result<VersionJson>> resolve_version(const InstallContext& ctx, const std::string& id, const fs::path& path,
                                          Fetched* files) {
    auto manifest = co_await get_version_manifest(ctx.network, ctx.endpoints.version_manifest);
    if (!manifest) {
        auto saved = co_await load_saved_json(path);
        if (!saved) co_return std::move(manifest).error();
        log::warn(kLog, "version manifest unreachable, using the saved version JSON",
                  {{"error", manifest.error().message()}, {"version_id", id}});
        if (files) files->present.push_back(path);
        co_return std::move(*saved);
    }
    const VersionEntry* entry = nullptr;
    for (const auto& candidate : manifest->versions) {
        if (candidate.id == id) {
            entry = &candidate;
            break;
        }
    }
    // A reachable manifest is the authority: no saved copy stands in for a
    // version it does not list.
    if (!entry) co_return CoreError::unknown_version(id);
    CORV_CO_TRY(check_document_url(ctx.urls, entry->url));
    DownloadJob job{entry->url, path, entry->sha1, std::nullopt, shared_versions_dir(ctx.data_root), DownloadKind::Document};
    job.max_bytes = kMaxDataFileBytes;
    auto fetched = co_await download_with_retries(ctx.network, job);
    if (!fetched) co_return std::move(fetched).error();
    if (files) files->add_one(path, *fetched);
    auto read = [&path] { return read_document<VersionJson>(path); };
    auto version = co_await run_blocking_fs(read);
    co_return version;
}

Task<Result<InstalledVersion>> install_version(InstallContext ctx, std::string id, ProgressSink progress) {
    progress.report(ProgressEvent::of_stage(InstallStage::ResolvingVersion));
    // The id becomes a folder and file name.
    CORV_CO_TRY(check_plain_name("version id", id));
    const fs::path version_path = version_json_path(ctx.data_root, id);
    // What a killed install left in the version's folder: its document, its
    // client jar, its markers.
    (void)co_await run_blocking_fs([&]() -> Status {
        sweep_temporaries(version_path.parent_path());
        return {};
    });
    Fetched files;
    auto version = co_await resolve_version(ctx, id, version_path, &files);
    if (!version) co_return std::move(version).error();

    progress.report(ProgressEvent::of_stage(InstallStage::Java));
    java::JavaInstall java_install{version->javaVersion.component, ctx.data_root, ctx.platform,
                                   ctx.endpoints.java_runtime_index, ctx.network, progress, ctx.urls};
    auto java = co_await java::ensure_java_runtime(std::move(java_install));
    if (!java) co_return std::move(java).error();

    progress.report(ProgressEvent::of_stage(InstallStage::Client));
    const DownloadInfo& client = version->downloads.client;
    CORV_CO_TRY(check_document_url(ctx.urls, client.url));
    const fs::path jar = client_jar_path(ctx.data_root, id);
    std::vector<DownloadJob> client_job{
        DownloadJob{client.url, jar, client.sha1, client.size, shared_versions_dir(ctx.data_root), DownloadKind::ClientJar}};
    auto client_file = co_await download_all(ctx.network, std::move(client_job), progress);
    if (!client_file) co_return std::move(client_file).error();
    files.add(std::move(*client_file));

    progress.report(ProgressEvent::of_stage(InstallStage::Libraries));
    auto plan = plan_libraries(ctx.data_root, ctx.platform, ctx.urls, *version);
    if (!plan) co_return std::move(plan).error();
    auto libraries = co_await download_all(ctx.network, plan->jobs, progress);
    if (!libraries) co_return std::move(libraries).error();
    files.add(std::move(*libraries));

    progress.report(ProgressEvent::of_stage(InstallStage::Assets));
    CORV_CO_TRY(co_await install_assets(ctx, version->assetIndex, progress));

    co_return InstalledVersion{LaunchProfile{std::move(*version), jar, std::move(*java), std::move(plan->classpath),
                                             std::move(plan->log_config)},
                               std::move(files)};
}

}  // namespace corv::install
