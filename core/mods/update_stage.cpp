#include "core/mods/update_stage.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/inside.hpp"
#include "core/mods/journal.hpp"
#include "core/mods/modpack.hpp"
#include "core/net/batch.hpp"
#include "core/net/download.hpp"

namespace corv::mods {
namespace fs = std::filesystem;

namespace {

// The staging folder, empty, inside the instance: on its file system
// wherever it lies, so a staged file is put in its place by a rename.
Status make_staging(const fs::path& instance, const fs::path& staging) {
    CORV_TRY(create_folders(instance));
    CORV_TRY(remove_sync_staging(staging));
    std::error_code ec;
    fs::create_directory(staging, ec);
    if (ec) return io_error_at(staging, ec);
    return {};
}

// The download jobs of the check's fetches, each to its staged name.
std::vector<DownloadJob> fetch_jobs(const fs::path& staging, const CheckedUpdate& checked,
                                    const std::map<std::string, std::string>& pack_sha512) {
    std::vector<DownloadJob> jobs;
    for (std::size_t i = 0; i < checked.fetches.size(); ++i) {
        const LockFile& entry = checked.fetches[i];
        const JournalPlacement& placement = checked.changes.placements[i];
        DownloadJob job{*entry.url, staging / placement.staged, entry.sha1, std::nullopt, staging,
                        entry.origin == FileOrigin::Pack ? DownloadKind::PackFile : DownloadKind::Mod};
        if (entry.size > 0) job.size = entry.size;
        // A pack's file is checked against both digests its index names (its
        // entries come first, so a path it names is the pack's file), and one
        // whose size the index leaves out is held to a pack file's cap.
        if (entry.origin == FileOrigin::Pack) {
            if (auto sha512 = pack_sha512.find(entry.path); sha512 != pack_sha512.end()) job.sha512 = sha512->second;
        }
        jobs.push_back(std::move(job));
    }
    // The largest first: the batch ends sooner when the last downloads under
    // way are small ones, and the bytes left to flush after it are fewer.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const DownloadJob& a, const DownloadJob& b) { return a.size.value_or(0) > b.size.value_or(0); });
    return jobs;
}

// Each extracted override holds the bytes the check read from the pack.
Status verify_staged_overrides(const fs::path& staging, const CheckedUpdate& checked) {
    for (std::size_t i = checked.fetches.size(); i < checked.changes.placements.size(); ++i) {
        const JournalPlacement& p = checked.changes.placements[i];
        auto digest = sha1_inside(staging, p.staged);
        if (!digest) return std::move(digest).error();
        if (!*digest || !same_digest(**digest, p.sha1))
            return CoreError::mods(fmt::format("the staged override {} does not hold the pack's bytes", p.path));
    }
    return {};
}

}  // namespace

Task<Result<std::vector<fs::path>>> stage_update(const ModsContext& ctx, const ProgressSink& progress,
                                                 const fs::path& instance, const fs::path& staging,
                                                 const CheckedUpdate& checked,
                                                 const std::map<std::string, std::string>& pack_sha512,
                                                 const fs::path* overrides_of) {
    auto jobs = co_await run_blocking_fs([&]() -> Result<std::vector<DownloadJob>> {
        CORV_TRY(make_staging(instance, staging));
        return fetch_jobs(staging, checked, pack_sha512);
    });
    if (!jobs) co_return std::move(jobs).error();
    auto fetched = co_await download_all(ctx.network, std::move(*jobs), progress);
    if (!fetched) co_return std::move(fetched).error();
    if (!overrides_of) co_return std::move(fetched->flushed);
    auto extracted = co_await run_blocking(
        [&]() -> Result<std::uint64_t> { return extract_mrpack_overrides(*overrides_of, staging / kStagedOverrides); },
        [](std::string text) -> Result<std::uint64_t> {
            return CoreError::mods(fmt::format("override extraction failed: {}", text));
        });
    if (!extracted) co_return std::move(extracted).error();
    CORV_CO_TRY(co_await run_blocking_fs([&] { return verify_staged_overrides(staging, checked); }));
    co_return std::move(fetched->flushed);
}

}  // namespace corv::mods
