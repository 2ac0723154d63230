#include "core/install/version_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/file_digest.hpp"
#include "core/fs/file_link.hpp"
#include "core/fs/flush.hpp"
#include "core/install/install.hpp"
#include "core/install/version_switch.hpp"
#include "core/log.hpp"
#include "core/net/json_request.hpp"
#include "core/paths.hpp"

namespace corv::install {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::install";

}  // namespace

std::optional<VersionFolder::FolderId> VersionFolder::folder_id(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

VersionFolder::~VersionFolder() {
    if (staging_) staging_->keep();
}

std::optional<TempEntry> VersionFolder::claim_leftover(const fs::path& data_root, const std::string& id) {
    return TempEntry::claim_folder_of(version_next_dir(data_root, id));
}

Task<Result<VersionFolder>> VersionFolder::resolve(const InstallContext& ctx, std::string id,
                                                   std::optional<TempEntry> leftover) {
    const fs::path root = ctx.data_root;
    const fs::path path = version_json_path(root, id);
    // The folder is known before its document is read: a switch between the
    // two is then seen by the hold's check.
    const auto folder = folder_id(path.parent_path());
    // The document in place when the install began, by its digest.
    std::optional<std::string> in_place_sha1;
    auto in_place = [&](VersionJson version) {
        VersionFolder out(root, id, std::move(version), std::nullopt, std::nullopt, folder);
        out.in_place_sha1_ = in_place_sha1;
        return out;
    };
    auto manifest = co_await get_version_manifest(ctx.network, ctx.endpoints.version_manifest);
    if (!manifest) {
        // Whether a new document waits cannot be told: what was fetched for
        // it stays.
        if (leftover) leftover->keep();
        auto saved = co_await load_saved_json(path);
        if (!saved) co_return std::move(manifest).error();
        if (auto digest = co_await sha1_file_async(path)) in_place_sha1 = std::move(*digest);
        log::warn(kLog, "version manifest unreachable, using the saved version JSON",
                  {{"error", manifest.error().message()}, {"version_id", id}});
        co_return in_place(std::move(*saved));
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

    auto in_place_digest = co_await sha1_file_async(path);
    if (in_place_digest) in_place_sha1 = *in_place_digest;
    if (in_place_digest && same_digest(*in_place_digest, entry->sha1)) {
        auto read = [&path] { return read_required_json<VersionJson>(path); };
        auto version = co_await run_blocking_fs(read);
        if (!version) co_return std::move(version).error();
        co_return in_place(std::move(*version));
    }

    // The document changes. While a game of the version runs, what it reads
    // stays: the new document waits for a later install.
    std::optional<VersionJson> previous;
    if (in_place_digest) previous = co_await load_saved_json(path);
    if (previous) {
        auto alone = co_await hold_version_alone(root, id, std::chrono::milliseconds(0), ctx.network.cancel);
        if (!alone) co_return std::move(alone).error();
        if (!*alone) {
            log::warn(kLog, "a game of this version runs; its re-published form is installed once the game has ended",
                      {{"version_id", id}});
            if (leftover) leftover->keep();
            co_return in_place(std::move(*previous));
        }
    }
    bool taken_up = false;
    auto staging = co_await run_blocking_fs([&]() -> Result<TempEntry> {
        if (!leftover) leftover = claim_leftover(root, id);
        if (leftover) {
            log::info(kLog, "taking up what an earlier install of this version fetched", {{"version_id", id}});
            taken_up = true;
            return std::move(*leftover);
        }
        return TempEntry::create_folder(version_next_dir(root, id));
    });
    if (!staging) co_return std::move(staging).error();
    // What an earlier install fetched stays for the next one whatever becomes
    // of the document; a folder made now holds nothing yet.
    auto failed = [&](CoreError err) -> Result<VersionFolder> {
        if (taken_up) staging->keep();
        return err;
    };
    const fs::path staged = staging->path() / path.filename();
    DownloadJob job{entry->url, staged, entry->sha1, std::nullopt, staging->path(), DownloadKind::Document};
    job.max_bytes = kMaxDataFileBytes;
    auto fetched = co_await download_with_retries(ctx.network, job);
    if (!fetched) co_return failed(std::move(fetched).error());
    auto read = [&staged] { return read_required_json<VersionJson>(staged); };
    auto version = co_await run_blocking_fs(read);
    if (!version) co_return failed(std::move(version).error());
    auto staged_folder = folder_id(staging->path());
    VersionFolder out(root, std::move(id), std::move(*version), std::move(previous), std::move(*staging),
                      staged_folder);
    out.in_place_sha1_ = std::move(in_place_sha1);
    co_return out;
}

std::optional<fs::path> VersionFolder::staging() const {
    if (!staging_) return std::nullopt;
    return staging_->path();
}

fs::path VersionFolder::client_jar() const {
    const fs::path jar = client_jar_path(data_root_, id_);
    return staging_ ? staging_->path() / jar.filename() : jar;
}

Task<Result<Fetched>> VersionFolder::place_client(const InstallContext& ctx, ProgressSink progress) {
    const DownloadInfo& client = version_.downloads.client;
    CORV_CO_TRY(check_document_url(ctx.urls, client.url));
    const fs::path document = version_json_path(ctx.data_root, id_);
    const fs::path jar = client_jar_path(ctx.data_root, id_);
    if (!staging_) {
        std::vector<DownloadJob> job{DownloadJob{client.url, jar, client.sha1, client.size,
                                                 shared_versions_dir(ctx.data_root), DownloadKind::ClientJar}};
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
    fetched->add_one(folder / document.filename(), true);
    co_return std::move(*fetched);
}

Task<Status> VersionFolder::switch_in(const InstallContext& ctx, const Fetched& fetched,
                                      std::vector<fs::path> staged) {
    if (!staging_) co_return Status{};
    const fs::path root = ctx.data_root;
    // Everything the switch makes current reaches the disk before it is
    // decided: after that, it completes from what is on disk. What a staging
    // folder taken up again holds for another document goes first.
    CORV_CO_TRY(co_await run_blocking_fs([&]() -> Status {
        CORV_TRY(drop_unstaged(staging_->path(), root, staged));
        for (const fs::path& store : {shared_versions_dir(root), shared_libraries_dir(root)}) {
            Written below = fetched.below(store);
            if (!below.files.empty() || !below.entries.empty()) CORV_TRY(sync_written(store, below));
        }
        return {};
    }));
    auto alone = co_await hold_version_alone(root, id_, kVersionHoldWait, ctx.network.cancel);
    if (!alone) co_return std::move(alone).error();
    if (!*alone)
        co_return CoreError::busy(fmt::format(
            "a game of version {} started while its re-published form was installed; try again once it has ended", id_));
    co_return co_await run_blocking_fs([&]() -> Status {
        CORV_TRY(decide_switch(*staging_, root, id_));
        staging_.reset();
        CORV_TRY(complete_switch(root, id_, ctx.platform));
        // The version's folder is the one this switch made (or filled, where
        // it could not be renamed): the profile is read from it.
        folder_ = folder_id(shared_versions_dir(root) / id_);
        return {};
    });
}

Task<Status> VersionFolder::complete_under_way(const InstallContext& ctx, const std::string& id) {
    auto under_way = co_await run_blocking_fs([&]() -> Result<bool> { return switch_under_way(ctx.data_root, id); });
    if (!under_way || !*under_way) co_return Status{};
    auto alone = co_await hold_version_alone(ctx.data_root, id, kVersionHoldWait, ctx.network.cancel);
    if (!alone) co_return std::move(alone).error();
    if (!*alone) co_return CoreError::busy(fmt::format("game version {} is held by another Corvath process; try again", id));
    co_return co_await run_blocking_fs([&] { return complete_switch(ctx.data_root, id, ctx.platform); });
}

Task<Result<SharedVersionHold>> VersionFolder::hold(const InstallContext& ctx) const {
    auto held = co_await hold_version(ctx.data_root, id_, ctx.network.cancel);
    if (!held) co_return std::move(held).error();
    // A switch another process decided meanwhile and did not complete (it
    // was killed) may have put the new document's files in place: no game
    // starts on the version before the switch completes, which this install
    // does now, without the hold it took; what it read is then stale.
    auto under_way = co_await run_blocking_fs([&]() -> Result<bool> { return switch_under_way(ctx.data_root, id_); });
    if (under_way && *under_way) {
        held->reset();
        CORV_CO_TRY(co_await complete_under_way(ctx, id_));
        co_return CoreError::busy(
            fmt::format("game version {} was switched by another Corvath process meanwhile; try again", id_));
    }
    if (folder_ && folder_id(shared_versions_dir(ctx.data_root) / id_) != folder_)
        co_return CoreError::busy(
            fmt::format("game version {} was switched by another Corvath process meanwhile; try again", id_));
    co_return std::move(*held);
}

}  // namespace corv::install
