#include "core/mods/sync.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/log.hpp"
#include "core/mods/journal.hpp"
#include "core/mods/modpack.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/mods/reconcile.hpp"
#include "core/mods/update_check.hpp"
#include "core/mods/update_list.hpp"
#include "core/mods/update_stage.hpp"
#include "core/net/batch.hpp"
#include "core/paths.hpp"

namespace corv::mods {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corv_core::mods";

// A rebuild forgets the entries whose file is gone and cannot be fetched again.
void forget_lost_files(const fs::path& instance, ModsLock& lock) {
    std::erase_if(lock.files, [&](const LockFile& f) {
        if (f.url) return false;
        auto kind = entry_kind_inside(instance, f.path);
        return !(kind && *kind == EntryKind::File);
    });
}

// The previous lock, or none. One that does not read (or names a path the
// sync could never have written) ends the sync, unless the caller asked for
// a rebuild: the sync then starts from nothing, and the file is set aside
// only once the rebuild applies (`broken`), so a repair that fails leaves
// it where it was.
Result<std::optional<ModsLock>> read_previous_lock(const fs::path& data_root, std::string_view mode_id,
                                                   bool rebuild, bool& broken) {
    auto lock = read_mods_lock(mods_lock_path(data_root, mode_id));
    if (lock && *lock) {
        if (auto paths = check_lock_paths(**lock); !paths) lock = std::move(paths).error();
    }
    if (!lock) {
        if (!rebuild || !lock.error().is(CoreError::Kind::InvalidData)) return std::move(lock).error();
        broken = true;
        return std::optional<ModsLock>{};
    }
    if (rebuild && *lock) forget_lost_files(instance_dir(data_root, mode_id), **lock);
    return lock;
}

// Whether the cache holds the pack file of this SHA-1 whole: a copy that
// lost bytes is no copy (a download fetches it again).
Result<bool> cached_pack_whole(const fs::path& data_root, const std::string& sha1) {
    const fs::path mrpack = mrpack_cache_path(data_root, sha1);
    auto digest = sha1_inside(mrpack.parent_path(), mrpack.filename().string());
    if (!digest) return std::move(digest).error();
    if (!*digest) return false;
    if (same_digest(**digest, sha1)) return true;
    log::warn(kTarget, "the cached pack file is damaged; not used", {{"path", path_text(mrpack)}});
    return false;
}

// A lock written before overrides were tracked: those of its pack's cached
// file that the instance still holds as the pack shipped them; none without
// that file whole (what the pack placed is then the player's to keep).
Status derive_old_overrides(const fs::path& data_root, const fs::path& instance, ModsLock& lock) {
    if (lock.overrides) return {};
    lock.overrides.emplace();
    if (!lock.pack || !is_sha1_hex(lock.pack->mrpackSha1)) return {};
    auto whole = cached_pack_whole(data_root, lock.pack->mrpackSha1);
    if (!whole) return std::move(whole).error();
    if (!*whole) return {};
    const fs::path mrpack = mrpack_cache_path(data_root, lock.pack->mrpackSha1);
    auto held = held_mrpack_overrides(mrpack, instance);
    if (!held) {
        log::warn(kTarget, "the cached pack file does not read; its overrides are not known",
                  {{"path", path_text(mrpack)}, {"error", held.error().message()}});
        return {};
    }
    for (auto& [path, sha1] : *held) lock.overrides->push_back(LockOverride{path, sha1});
    return {};
}

// Temporaries a killed run left where the last sync wrote: the instance root
// (its lock and journal) and every folder of the lock's files and overrides.
// Those of the new files lie in the staging folder, which goes as a whole.
void sweep_lock_folders(const fs::path& instance, const std::optional<ModsLock>& lock) {
    std::set<std::string> folders{""};
    auto add = [&](std::string_view path) {
        auto slash = path.rfind('/');
        folders.emplace(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
    };
    if (lock) {
        for (const auto& f : lock->files) add(f.path);
        if (lock->overrides)
            for (const auto& o : *lock->overrides) add(o.path);
    }
    for (const auto& folder : folders) sweep_temporaries_inside(instance, folder);
}

struct PackInHand {
    PackIndex index;
    fs::path mrpack;  // the cached file
    LockPack locked;
};

// The newest release of the network's pack for the game version, its file
// fetched into the cache unless a copy with its SHA-1 is already there.
Task<Result<PackInHand>> fetch_pack(const ModsContext& ctx, const std::string& minecraft) {
    modrinth::ModrinthClient client{ctx.modrinth_base, ctx.network, ctx.modrinth_limiter};
    auto version = co_await modrinth::latest_release(client, ctx.pack_project, minecraft);
    if (!version) co_return std::move(version).error();
    auto file = modrinth::primary_file(*version);
    if (!file) co_return std::move(file).error();
    // The digest names the cached copy.
    if (!is_sha1_hex(file->hashes.sha1))
        co_return CoreError::invalid_data(
            fmt::format("the pack file's SHA-1 is not 40 hex digits: {}", debug_quoted(file->hashes.sha1)));
    CORV_CO_TRY(check_document_url(ctx.urls, file->url));
    const std::string sha1 = lowercase_digest(file->hashes.sha1);
    const fs::path mrpack = mrpack_cache_path(ctx.data_root, sha1);
    std::optional<std::uint64_t> size;
    if (file->size > 0) size = file->size;
    DownloadJob job{file->url, mrpack, sha1, size, modrinth_cache_dir(ctx.data_root), DownloadKind::Modpack};
    auto fetched = co_await download_with_retries(ctx.network, std::move(job));
    if (!fetched) co_return std::move(fetched).error();
    auto index = co_await run_blocking_fs([&mrpack] { return read_mrpack_index(mrpack); });
    if (!index) co_return std::move(index).error();
    LockPack locked{ctx.pack_project, version->id, version->version_number, sha1, index->name};
    co_return PackInHand{std::move(*index), mrpack, std::move(locked)};
}

// The pack as fetched now, or, when that fails, the one the previous lock
// recorded for the same game version if its cached file is still there.
Task<Result<PackInHand>> resolve_pack(const ModsContext& ctx, const std::string& minecraft,
                                      const std::optional<ModsLock>& previous) {
    auto fetched = co_await fetch_pack(ctx, minecraft);
    if (fetched) co_return fetched;
    if (!previous || previous->minecraft != minecraft || !previous->pack ||
        !is_sha1_hex(previous->pack->mrpackSha1))
        co_return fetched;
    const LockPack& old = *previous->pack;
    const fs::path mrpack = mrpack_cache_path(ctx.data_root, old.mrpackSha1);
    // A damaged copy is a cache miss: the sync ends as it would without one.
    auto index = co_await run_blocking_fs([&]() -> Result<std::optional<PackIndex>> {
        auto whole = cached_pack_whole(ctx.data_root, old.mrpackSha1);
        if (!whole) return std::move(whole).error();
        if (!*whole) return std::optional<PackIndex>{};
        auto read = read_mrpack_index(mrpack);
        if (!read) {
            log::warn(kTarget, "the cached pack file does not read; not used",
                      {{"path", path_text(mrpack)}, {"error", read.error().message()}});
            return std::optional<PackIndex>{};
        }
        return std::optional<PackIndex>(std::move(*read));
    });
    if (!index) co_return std::move(index).error();
    if (!*index) co_return fetched;
    log::warn(kTarget, "Modrinth unreachable, replaying the cached pack", {{"error", fetched.error().message()}});
    co_return PackInHand{std::move(**index), mrpack, old};
}

// Under a rebuild, entries whose file is not there as recorded and that have
// no address to fetch it from leave the lock (a player's goes to
// `unresolved`) rather than ending the sync.
void drop_unfetchable(NewFiles& files, const PresentFiles& present) {
    std::erase_if(files.entries, [&](const LockFile& e) {
        if (e.url) return false;
        auto here = present.find(e.path);
        if (here != present.end() && same_digest(here->second, e.sha1)) return false;
        log::warn(kTarget, "a file without a known source is gone; dropped from the lock", {{"path", e.path}});
        if (e.origin == FileOrigin::Player && e.project) files.unresolved.push_back(*e.project);
        return true;
    });
}

// What a sync starts from.
struct Start {
    // The last written lock, and the lock of a journal the sync could not
    // complete (staged files missing, or, under a rebuild, a change that
    // failed): the sync goes on from both, fetching what is missing again.
    std::optional<ModsLock> previous;
    std::optional<ModsLock> applying;
    // Under a rebuild, files that do not read or a journal that does not
    // complete; set aside once it applies.
    bool lock_broken = false;
    bool journal_broken = false;

    // The lock the sync plans from: the unfinished update's files and
    // overrides, then those of the last written lock at other paths.
    std::optional<ModsLock> planned() const {
        if (!applying || !previous) return applying ? applying : previous;
        ModsLock out = *applying;
        std::set<std::string> named;
        for (const auto& f : out.files) named.insert(f.path);
        for (const auto& f : previous->files)
            if (named.insert(f.path).second) out.files.push_back(f);
        if (out.overrides && previous->overrides) {
            named.clear();
            for (const auto& o : *out.overrides) named.insert(o.path);
            for (const auto& o : *previous->overrides)
                if (named.insert(o.path).second) out.overrides->push_back(o);
        }
        return out;
    }
};

// A journal left by a sync is completed first; one that cannot be used ends
// the sync, unless it rebuilds: then it is set aside as the rebuild applies,
// and so is one whose completion fails.
Result<Start> start_sync(const fs::path& data_root, std::string_view mode_id, const fs::path& instance,
                         bool rebuild) {
    CORV_TRY(check_plain_name("mode id", mode_id));
    Start start;
    auto state = read_mods_state(data_root, mode_id);
    if (!state) return std::move(state).error();
    if (state->state == InstanceState::Applying && state->unusable) {
        if (!rebuild) return CoreError::mods(*state->unusable);
        start.journal_broken = true;
    } else if (state->state == InstanceState::Applying) {
        log::info(kTarget, "completing a pack update a sync began applying", {{"mode", std::string(mode_id)}});
        auto done = complete_apply(data_root, mode_id, *state->journal, Completer::NextSync);
        if (!done) {
            if (!rebuild || !state->journal->lock) return std::move(done).error();
            log::warn(kTarget, "the pack update cannot be completed; the mods are rebuilt",
                      {{"mode", std::string(mode_id)}, {"error", done.error().message()}});
            start.journal_broken = true;
            start.applying = std::move(state->journal->lock);
        } else if (!done->settled) {
            start.applying = std::move(state->journal->lock);
        }
    } else {
        // What a sync that failed or was killed while staging left (what
        // cannot be removed now is removed by the next sync).
        (void)remove_sync_staging(sync_staging_dir(data_root, mode_id));
    }
    auto lock = read_previous_lock(data_root, mode_id, rebuild, start.lock_broken);
    // The unfinished update's lock takes the place of one that does not read.
    if (!lock && start.applying && lock.error().is(CoreError::Kind::InvalidData)) lock = std::optional<ModsLock>{};
    if (!lock) return std::move(lock).error();
    start.previous = std::move(*lock);
    if (start.applying && rebuild) forget_lost_files(instance, *start.applying);
    if (start.previous) CORV_TRY(derive_old_overrides(data_root, instance, *start.previous));
    sweep_lock_folders(instance, start.planned());
    return start;
}

// A rebuild's files that do not read, set aside as it applies.
Status set_aside_broken_files(const fs::path& data_root, std::string_view mode_id, const Start& start) {
    if (start.lock_broken) CORV_TRY(set_aside_mods_lock(data_root, mode_id));
    if (start.journal_broken) CORV_TRY(set_aside_mods_journal(data_root, mode_id));
    return {};
}

Task<Result<SyncOutcome>> sync_steps(ModsContext ctx, modes::GameMode mode, ProgressSink progress,
                                     SyncOptions options) {
    progress.report(ProgressEvent::of_stage(InstallStage::Mods));
    const fs::path instance = instance_dir(ctx.data_root, mode.id);
    auto start = co_await run_blocking_fs(
        [&]() -> Result<Start> { return start_sync(ctx.data_root, mode.id, instance, options.rebuild); });
    if (!start) co_return std::move(start).error();
    const std::optional<ModsLock> planned = start->planned();

    auto fetched = co_await resolve_pack(ctx, mode.minecraft, planned);
    if (!fetched) co_return std::move(fetched).error();
    auto loader = pinned_loader(fetched->index);
    if (!loader) co_return std::move(loader).error();

    const auto pack = std::make_shared<const PackInHand>(std::move(*fetched));
    auto listed = co_await install_loader_beside_listing(ctx, mode, *loader, progress,
                                                         std::shared_ptr<const PackIndex>(pack, &pack->index),
                                                         planned, instance);
    if (!listed) co_return std::move(listed).error();
    auto& files = listed->files;
    const auto& present = listed->present;
    const Owned owned(start->previous, start->applying);

    // Overrides are placed again only with a new pack version (or when an
    // update is taken up again: some may be missing); until then the lock
    // keeps naming those the instance holds.
    const bool overrides = start->applying || !planned || !planned->pack ||
                           planned->pack->versionId != pack->locked.versionId;
    const fs::path* overrides_of = overrides ? &pack->mrpack : nullptr;

    // Check, changing nothing: the whole update against the folder as it
    // stands, every change of the apply decided.
    auto checked = co_await run_blocking_fs([&]() -> Result<CheckedUpdate> {
        if (options.rebuild) drop_unfetchable(files, present);
        return check_update(instance, files.entries, planned, owned, present, overrides_of);
    });
    if (!checked) co_return std::move(checked).error();

    ModsLock lock;
    lock.minecraft = mode.minecraft;
    lock.loader = LockLoader{"fabric", *loader};
    lock.pack = pack->locked;
    lock.files = std::move(files.entries);
    lock.unresolved = std::move(files.unresolved);
    lock.overrides = checked->overrides;
    const auto file_count = static_cast<std::uint64_t>(lock.files.size());
    const SyncOutcome outcome{*loader, pack->index.name, pack->locked, file_count};
    // The lock vouches for the loader it names: the loader's files reach the
    // disk before it, those found in place too when the last lock named
    // another loader (a killed run may have left them in memory only).
    Fetched loader_files = std::move(listed->loader);
    if (start->previous && start->previous->loader == lock.loader) loader_files.present.clear();
    if (checked->changes_nothing()) {
        CORV_CO_TRY(co_await run_blocking_fs([&]() -> Status {
            CORV_TRY(sync_fetched(ctx.data_root, loader_files));
            CORV_TRY(set_aside_broken_files(ctx.data_root, mode.id, *start));
            record_kept_copies(lock, owned, {});
            // A sync that changes nothing writes nothing, and waits for no flush.
            return finish_apply(ctx.data_root, mode.id, &lock, std::nullopt, MarkerAfter::Cleared);
        }));
        co_return outcome;
    }

    // Stage: every new file fetched and every override extracted aside, each
    // verified. A failure here leaves the instance as it was and takes the
    // staging folder away (a kill leaves it to the next sync).
    const fs::path staging = sync_staging_dir(ctx.data_root, mode.id);
    auto staged = co_await stage_update(ctx, progress, instance, staging, *checked, files.pack_sha512, overrides_of);
    if (!staged) {
        // What cannot be removed now is removed by the next sync.
        auto cleared = co_await run_blocking_fs([&] { return remove_sync_staging(staging); });
        (void)cleared;
        co_return std::move(staged).error();
    }

    // Apply, under the journal: a kill from here on is completed by the next sync.
    auto applied = co_await run_blocking_fs([&]() -> Result<Completion> {
        auto journal = make_journal(instance, *checked, std::move(lock), owned);
        if (!journal) return std::move(journal).error();
        CORV_TRY(sync_fetched(ctx.data_root, loader_files));
        CORV_TRY(set_aside_broken_files(ctx.data_root, mode.id, *start));
        CORV_TRY(begin_apply(ctx.data_root, mode.id, *journal, *staged));
        return complete_apply(ctx.data_root, mode.id, *journal, Completer::OwnApply);
    });
    if (!applied) co_return std::move(applied).error();
    if (!applied->settled) co_return CoreError::mods(fmt::format("{} was not staged", applied->missing.front()));
    co_return outcome;
}

}  // namespace

Task<Result<SyncOutcome>> sync_mods(ModsContext ctx, modes::GameMode mode, ProgressSink progress,
                                    SyncOptions options) {
    const std::string mode_id = mode.id;
    const fs::path data_root = ctx.data_root;
    auto out = co_await sync_steps(std::move(ctx), std::move(mode), std::move(progress), std::move(options));
    if (out || out.error().is(CoreError::Kind::Cancelled)) co_return out;
    // A play refuses an instance left Applying: its error says how out. A
    // network failure stays one, so the background update passes the mode
    // over as it does any other offline sync; the play names repair itself.
    if (out.error().is(CoreError::Kind::Network)) co_return out;
    auto state = co_await run_blocking_fs([&] { return read_mods_state(data_root, mode_id); });
    if (state && state->state == InstanceState::Applying) co_return needs_repair(mode_id, std::move(out).error());
    co_return out;
}

}  // namespace corv::mods
