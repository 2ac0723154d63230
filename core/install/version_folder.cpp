#include "core/install/version_folder.hpp"

#include <cerrno>
#include <vector>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/file_digest.hpp"
#include "core/fs/file_link.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/tree.hpp"
#include "core/install/install.hpp"
#include "core/log.hpp"
#include "core/net/json_request.hpp"
#include "core/paths.hpp"

namespace corv::install {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::install";

}  // namespace

Task<Result<VersionFolder>> VersionFolder::resolve(const InstallContext& ctx, std::string id) {
    const fs::path path = version_json_path(ctx.data_root, id);
    auto manifest = co_await get_version_manifest(ctx.network, ctx.endpoints.version_manifest);
    if (!manifest) {
        auto saved = co_await load_saved_json(path);
        if (!saved) co_return std::move(manifest).error();
        log::warn(kLog, "version manifest unreachable, using the saved version JSON",
                  {{"error", manifest.error().message()}, {"version_id", id}});
        co_return VersionFolder(std::move(id), std::move(*saved), std::nullopt);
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

    auto in_place = co_await sha1_file_async(path);
    if (in_place && same_digest(*in_place, entry->sha1)) {
        auto read = [&path] { return read_required_json<VersionJson>(path); };
        auto version = co_await run_blocking_fs(read);
        if (!version) co_return std::move(version).error();
        co_return VersionFolder(std::move(id), std::move(*version), std::nullopt);
    }

    const fs::path versions = shared_versions_dir(ctx.data_root);
    auto folder = co_await run_blocking_fs([&] { return TempEntry::create_folder(versions / id); });
    if (!folder) co_return std::move(folder).error();
    const fs::path staged = folder->path() / path.filename();
    DownloadJob job{entry->url, staged, entry->sha1, std::nullopt, folder->path(), DownloadKind::Document};
    job.max_bytes = kMaxDataFileBytes;
    auto fetched = co_await download_with_retries(ctx.network, job);
    if (!fetched) co_return std::move(fetched).error();
    auto read = [&staged] { return read_required_json<VersionJson>(staged); };
    auto version = co_await run_blocking_fs(read);
    if (!version) co_return std::move(version).error();
    co_return VersionFolder(std::move(id), std::move(*version), std::move(*folder));
}

Task<Result<Fetched>> VersionFolder::place_client(const InstallContext& ctx, ProgressSink progress) {
    const DownloadInfo& client = version_.downloads.client;
    CORV_CO_TRY(check_document_url(ctx.urls, client.url));
    const fs::path versions = shared_versions_dir(ctx.data_root);
    const fs::path document = version_json_path(ctx.data_root, id_);
    const fs::path jar = client_jar_path(ctx.data_root, id_);
    if (!staging_) {
        std::vector<DownloadJob> job{DownloadJob{client.url, jar, client.sha1, client.size, versions, DownloadKind::ClientJar}};
        auto fetched = co_await download_all(ctx.network, std::move(job), progress);
        if (!fetched) co_return std::move(fetched).error();
        fetched->present.push_back(document);
        co_return std::move(*fetched);
    }

    const fs::path folder = staging_->path();
    auto taken = co_await run_blocking_fs([&]() -> Result<bool> {
        return link_or_copy_between(jar.parent_path(), folder, jar.filename().native());
    });
    if (!taken) co_return std::move(taken).error();
    std::vector<DownloadJob> job{
        DownloadJob{client.url, folder / jar.filename(), client.sha1, client.size, folder, DownloadKind::ClientJar}};
    auto fetched = co_await download_all(ctx.network, std::move(job), progress);
    if (!fetched) co_return std::move(fetched).error();

    auto switch_in = [&]() -> Status {
        // The new folder's files and names reach the disk before it takes
        // the version's place, the exchange before anything vouches for it.
        fetched->add_one(folder / document.filename(), true);
        CORV_TRY(sync_fetched(versions, *fetched));
        const fs::path aside = temporary_path_for(versions / id_);
        CORV_TRY(staging_->commit_moving_aside(aside));
        staging_.reset();
        for (const auto& left : remove_tree(aside))
            log::warn(kLog, "the version's old files could not be removed; the next install sweeps them",
                      {{"path", path_text(left.path)}, {"error", left.error.message()}});
        return sync_written(versions, Written{{}, {id_}});
    };
    CORV_CO_TRY(co_await run_blocking_fs(switch_in));
    Fetched placed;
    placed.present = {document, jar};
    co_return placed;
}

}  // namespace corv::install
