#include "core/mods/update_stage.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/inside.hpp"
#include "core/mods/modpack.hpp"
#include "core/net/batch.hpp"
#include "core/net/download.hpp"

namespace corv::mods {
namespace fs = std::filesystem;

namespace {

// Where the extracted overrides lie in the staging folder.
constexpr std::string_view kStagedOverrides = "overrides";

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

// The download jobs of the planned fetches, each into the staging folder,
// and their placements.
std::vector<DownloadJob> staged_fetches(const fs::path& staging, const CheckedUpdate& checked,
                                        const std::vector<LockFile>& entries,
                                        const std::map<std::string, std::string>& pack_sha512, SyncJournal& journal) {
    const FilePlan& plan = checked.plan;
    std::map<std::string_view, const LockFile*> by_path;
    for (const auto& e : entries) by_path.emplace(e.path, &e);
    std::vector<DownloadJob> jobs;
    for (const auto& path : plan.to_fetch) {
        const LockFile& entry = *by_path.at(path);  // checked with the plan
        const std::string staged = fmt::format("file-{}", jobs.size());
        DownloadJob job{*entry.url, staging / staged, entry.sha1, std::nullopt, staging,
                        entry.origin == FileOrigin::Pack ? DownloadKind::PackFile : DownloadKind::Mod};
        if (entry.size > 0) job.size = entry.size;
        // A pack's file is checked against both digests its index names (its
        // entries come first, so a path it names is the pack's file), and one
        // whose size the index leaves out is held to a pack file's cap.
        if (entry.origin == FileOrigin::Pack) {
            if (auto sha512 = pack_sha512.find(path); sha512 != pack_sha512.end()) job.sha512 = sha512->second;
        }
        std::optional<std::string> replaces;
        if (auto found = checked.replaces.find(path); found != checked.replaces.end()) replaces = found->second;
        journal.placements.push_back(JournalPlacement{staged, path, entry.sha1, std::move(replaces)});
        jobs.push_back(std::move(job));
    }
    // The largest first: the batch ends sooner when the last downloads under
    // way are small ones, and the bytes left to flush after it are fewer.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const DownloadJob& a, const DownloadJob& b) { return a.size.value_or(0) > b.size.value_or(0); });
    return jobs;
}

// The overrides extracted into the staging folder, each placed over what
// stands at its path (the player's bytes kept aside first, by the apply) and
// named by the new lock with its digest.
Result<std::vector<LockOverride>> staged_overrides(const fs::path& instance, const fs::path& staging,
                                                   const Owned& owned, SyncJournal& journal) {
    const fs::path root = staging / kStagedOverrides;
    std::vector<std::string> paths;
    std::error_code ec;
    if (!fs::exists(root, ec)) return std::vector<LockOverride>{};
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->symlink_status().type() == fs::file_type::regular)
            paths.push_back(it->path().lexically_relative(root).generic_string());
    if (ec) return io_error_at(root, ec);
    std::sort(paths.begin(), paths.end());
    std::vector<LockOverride> out;
    for (auto& path : paths) {
        CORV_TRY(check_place(instance, path));
        auto digest = sha1_inside(root, path);
        if (!digest) return std::move(digest).error();
        if (!*digest) return CoreError::mods(fmt::format("the staged override {} is gone", path));
        auto here = sha1_inside(instance, path);
        if (!here) return std::move(here).error();
        journal.placements.push_back(JournalPlacement{fmt::format("{}/{}", kStagedOverrides, path), path, **digest,
                                                      replaceable(owned, path, *here)});
        out.push_back(LockOverride{std::move(path), std::move(**digest)});
    }
    return out;
}

}  // namespace

// Files an earlier pack version's overrides placed that the new one no
// longer ships: taken away while they hold its bytes, kept aside when the
// player changed them (left alone when only an unfinished update named them).
void dropped_overrides(const fs::path& instance, const std::vector<LockOverride>& old,
                       const std::vector<LockOverride>& now, const std::vector<LockFile>& files, const Owned& owned,
                       SyncJournal& journal) {
    std::set<std::string_view> kept;
    for (const auto& o : now) kept.insert(o.path);
    for (const auto& f : files) kept.insert(f.path);
    for (const auto& o : old) {
        if (kept.contains(o.path)) continue;
        auto digest = sha1_inside(instance, o.path);
        if (!digest || !*digest) continue;
        plan_taking_away(owned, o.path, **digest, journal.removals, journal.setAside);
    }
}

// The update's new files fetched into the staging folder and the pack's
// overrides extracted there (when `overrides_of`), each verified; their
// placements go into the journal, and the overrides into the lock.
Task<Result<std::vector<fs::path>>> stage_update(const ModsContext& ctx, const ProgressSink& progress,
                                                 const fs::path& instance, const fs::path& staging,
                                                 const CheckedUpdate& checked, ModsLock& lock,
                                                 const std::map<std::string, std::string>& pack_sha512,
                                                 const fs::path* overrides_of, const Owned& owned,
                                                 SyncJournal& journal) {
    auto jobs = co_await run_blocking_fs([&]() -> Result<std::vector<DownloadJob>> {
        CORV_TRY(make_staging(instance, staging));
        return Result<std::vector<DownloadJob>>(staged_fetches(staging, checked, lock.files, pack_sha512, journal));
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
    auto placed = co_await run_blocking_fs(
        [&]() -> Result<std::vector<LockOverride>> { return staged_overrides(instance, staging, owned, journal); });
    if (!placed) co_return std::move(placed).error();
    lock.overrides = std::move(*placed);
    co_return std::move(fetched->flushed);
}


}  // namespace corv::mods
