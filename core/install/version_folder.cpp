#include "core/install/version_folder.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/file_digest.hpp"
#include "core/fs/file_link.hpp"
#include "core/fs/flush.hpp"
#include "core/install/install.hpp"
#include "core/install/kept_staging.hpp"
#include "core/install/version_switch.hpp"
#include "core/log.hpp"
#include "core/net/json_request.hpp"
#include "core/paths.hpp"

namespace corv::install {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::install";

// A version document as read, once: the SHA-1 of its bytes, which the hold
// compares, and the bytes.
struct Document {
    std::string sha1;
    std::string bytes;
};

// The document at `path`; none when there is none. Blocking.
Result<std::optional<Document>> read_document(const fs::path& path) {
    auto bytes = read_file_if_exists(path);
    if (!bytes) return std::move(bytes).error();
    if (!bytes->has_value()) return std::optional<Document>();
    std::string sha1 = sha1_hex(**bytes);
    return std::optional<Document>(Document{std::move(sha1), std::move(**bytes)});
}

// The document in place; none when there is none or it cannot be read (the
// install then goes on as without one).
Task<std::optional<Document>> read_in_place(fs::path path) {
    auto read = co_await run_blocking_fs([&] { return read_document(path); });
    if (!read) co_return std::nullopt;
    co_return std::move(*read);
}

// The document `bytes` read from `path` must hold.
Result<VersionJson> parse_document(const fs::path& path, std::string_view bytes) {
    VersionJson version{};
    if (auto err = json::read_text(bytes, version)) return CoreError::invalid_data(parse_problem(path, *err));
    return version;
}

CoreError switched_meanwhile(const std::string& id) {
    return CoreError::busy(BusyCause::VersionSwitching, fmt::format("game version {} was switched by another Corvath process meanwhile; try again", id));
}

}  // namespace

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
    // The version taken as it stands: held from the read of its document on,
    // so that the stores are completed for that document, and the profile
    // hands the same hold to the game.
    auto in_place = [&](VersionJson version, const Document& read, SharedVersionHold held) {
        VersionFolder out(root, id, std::move(version), read.sha1);
        out.in_place_sha1_ = read.sha1;
        out.held_ = std::move(held);
        return out;
    };
    auto manifest = co_await get_version_manifest(ctx.network, ctx.endpoints.version_manifest);
    if (!manifest) {
        // Whether a new document waits cannot be told: what was fetched for
        // it stays.
        if (leftover) leftover->keep();
        auto held = co_await hold_version(root, id, ctx.network.cancel);
        if (!held) co_return std::move(held).error();
        auto document = co_await read_in_place(path);
        std::optional<VersionJson> saved;
        if (document) saved = parse_saved_json(path, document->bytes);
        if (!saved) co_return std::move(manifest).error();
        log::warn(kLog, "version manifest unreachable, using the saved version JSON",
                  {{"error", manifest.error().message()}, {"version_id", id}});
        co_return in_place(std::move(*saved), *document, std::move(*held));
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

    auto held = co_await hold_version(root, id, ctx.network.cancel);
    if (!held) {
        if (leftover) leftover->keep();
        co_return std::move(held).error();
    }
    auto document = co_await read_in_place(path);
    if (document && same_digest(document->sha1, entry->sha1)) {
        auto version = parse_document(path, document->bytes);
        if (!version) co_return std::move(version).error();
        co_return in_place(std::move(*version), *document, std::move(*held));
    }

    // The document changes. The install holds nothing until its switch,
    // which holds the version alone. While a game of the version runs, what
    // it reads stays: the new document waits for a later install, and the
    // version is taken as it stands, held again from a read that finds the
    // document still the one read first.
    held->reset();
    std::optional<VersionJson> previous;
    if (document) previous = parse_saved_json(path, document->bytes);
    std::optional<std::string> in_place_sha1;
    if (document) in_place_sha1 = document->sha1;
    if (previous) {
        auto alone = co_await hold_version_alone(root, id, std::chrono::milliseconds(0), ctx.network.cancel);
        if (!alone) co_return std::move(alone).error();
        if (!*alone) {
            log::warn(kLog,
                      "this version is in use (a game runs, or another install reads it); its re-published form "
                      "is installed once it is free",
                      {{"version_id", id}});
            if (leftover) leftover->keep();
            auto again = co_await hold_version(root, id, ctx.network.cancel);
            if (!again) co_return std::move(again).error();
            auto still = co_await read_in_place(path);
            if (!still || !same_digest(still->sha1, document->sha1)) co_return switched_meanwhile(id);
            co_return in_place(std::move(*previous), *document, std::move(*again));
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
    auto read = co_await run_blocking_fs([&]() -> Result<std::pair<Document, VersionJson>> {
        auto staged_document = read_document(staged);
        if (!staged_document) return std::move(staged_document).error();
        if (!*staged_document) return io_error_at_errno(staged, ENOENT);
        auto version = parse_document(staged, (*staged_document)->bytes);
        if (!version) return std::move(version).error();
        return std::pair{std::move(**staged_document), std::move(*version)};
    });
    if (!read) co_return failed(std::move(read).error());
    VersionFolder out(root, std::move(id), std::move(read->second), std::move(read->first.sha1));
    out.previous_ = std::move(previous);
    out.staging_ = std::move(*staging);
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
        const fs::path versions = shared_versions_dir(ctx.data_root);
        // The versions tree is swept whole before the download would sweep
        // it: the kept staging folders there wait for their installs.
        (void)co_await run_blocking_fs([&]() -> Status {
            if (ctx.network.swept) ctx.network.swept->sweep_once(versions, is_kept_staging);
            return {};
        });
        std::vector<DownloadJob> job{DownloadJob{client.url, jar, client.sha1, client.size, versions,
                                                 DownloadKind::ClientJar}};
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

Status VersionFolder::sync_for_switch(const fs::path& data_root, const Fetched& fetched) {
    for (const fs::path& store : {shared_versions_dir(data_root), shared_libraries_dir(data_root)}) {
        Written below = fetched.below(store);
        if (!below.files.empty() || !below.entries.empty()) CORV_TRY(sync_written(store, below));
    }
    return {};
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
        return sync_for_switch(root, fetched);
    }));
    // No hold of this install's own stands in the way.
    held_.reset();
    auto alone = co_await hold_version_alone(root, id_, kVersionHoldWait, ctx.network.cancel);
    if (!alone) co_return std::move(alone).error();
    if (!*alone)
        co_return CoreError::busy(BusyCause::VersionInUse, fmt::format(
            "game version {} came into use (a game, or another install reading it) while its re-published form was "
            "installed; try again once it is free",
            id_));
    co_return co_await run_blocking_fs([&]() -> Status {
        CORV_TRY(decide_switch(*staging_, root, id_));
        staging_.reset();
        return complete_switch(root, id_, ctx.platform);
    });
}

Task<Status> VersionFolder::complete_under_way(const InstallContext& ctx, const std::string& id) {
    auto under_way = co_await run_blocking_fs([&]() -> Result<bool> { return switch_under_way(ctx.data_root, id); });
    if (!under_way || !*under_way) co_return Status{};
    auto alone = co_await hold_version_alone(ctx.data_root, id, kVersionHoldWait, ctx.network.cancel);
    if (!alone) co_return std::move(alone).error();
    if (!*alone) co_return CoreError::busy(BusyCause::VersionSwitching, fmt::format("game version {} is held by another Corvath process; try again", id));
    co_return co_await run_blocking_fs([&] { return complete_switch(ctx.data_root, id, ctx.platform); });
}

Task<Result<SharedVersionHold>> VersionFolder::hold(const InstallContext& ctx) {
    SharedVersionHold held = std::move(held_);
    if (!held) {
        auto taken = co_await hold_version(ctx.data_root, id_, ctx.network.cancel);
        if (!taken) co_return std::move(taken).error();
        held = std::move(*taken);
    }
    // A switch another process decided and did not complete (it was killed)
    // may have put the new document's files in place: no game starts on the
    // version before the switch completes, which this install does now,
    // without the hold it took; what it read is then stale.
    auto under_way = co_await run_blocking_fs([&]() -> Result<bool> { return switch_under_way(ctx.data_root, id_); });
    if (under_way && *under_way) {
        held.reset();
        CORV_CO_TRY(co_await complete_under_way(ctx, id_));
        co_return switched_meanwhile(id_);
    }
    // The document in place, by its content: a switch completed file by file
    // leaves the version's folder as it was.
    auto now = co_await sha1_file_async(version_json_path(ctx.data_root, id_));
    if (!now || !same_digest(*now, sha1_)) co_return switched_meanwhile(id_);
    co_return held;
}

}  // namespace corv::install
