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
#include "core/fs/temp_file.hpp"
#include "core/install/fabric.hpp"
#include "core/install/loader.hpp"
#include "core/log.hpp"
#include "core/mods/journal.hpp"
#include "core/mods/modpack.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/mods/player_resolution.hpp"
#include "core/mods/reconcile.hpp"
#include "core/net/batch.hpp"
#include "core/paths.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/limited.hpp"

#ifndef CORV_PACK_PROJECT_ID
#error "CORV_PACK_PROJECT_ID must be set by the build"
#endif

namespace corv::mods {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corv_core::mods";
constexpr std::string_view kLoaderKey = "fabric-loader";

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

// The new lock's files: the pack's, the client mod's, the player's. Gives
// the SHA-512 the index names for each pack path as well.
struct NewFiles {
    std::vector<LockFile> entries;
    std::vector<std::string> unresolved;
    std::map<std::string, std::string> pack_sha512;
};

Task<Result<NewFiles>> list_new_files(const ModsContext& ctx, const modes::GameMode& mode, const PackIndex& index,
                                      const std::optional<ModsLock>& previous, const fs::path& instance) {
    NewFiles out;
    std::set<std::string> pack_projects;
    for (const auto& file : client_pack_files(index.files)) {
        auto entry = pack_file_entry(file, ctx.urls);
        if (!entry) co_return std::move(entry).error();
        if (entry->project) pack_projects.insert(*entry->project);
        out.pack_sha512.emplace(entry->path, file.hashes.sha512);
        out.entries.push_back(std::move(*entry));
    }
    if (mode.clientMod) {
        auto entry = client_mod_entry(*mode.clientMod);
        if (!entry) co_return std::move(entry).error();
        out.entries.push_back(std::move(*entry));
    }
    auto mods = co_await run_blocking_fs([&] { return read_player_mods(player_mods_path(ctx.data_root, mode.id)); });
    if (!mods) co_return std::move(mods).error();
    modrinth::ModrinthClient client{ctx.modrinth_base, ctx.network, ctx.modrinth_limiter};
    auto players = co_await resolve_player_mods(std::move(client), mode.minecraft, std::move(mods->mods),
                                                std::move(pack_projects), previous, instance);
    if (!players) co_return std::move(players).error();
    for (auto& f : players->files) out.entries.push_back(std::move(f));
    // Modrinth's and the network's addresses are held to the rule of every
    // other download (the pack's files were checked against their own).
    for (const auto& entry : out.entries)
        if (entry.origin != FileOrigin::Pack && entry.url) CORV_CO_TRY(check_document_url(ctx.urls, *entry.url));
    out.unresolved = std::move(players->unresolved);
    co_return out;
}

// The new files, and what already lies at their paths and at the old lock's.
struct Listed {
    NewFiles files;
    PresentFiles present;
};

// The steps between the pack and the plan that depend on each other only
// through their order: the loader's install (profile and libraries in the
// shared folders) and the listing of the new files with the hashing of what
// lies in the instance, which writes nothing. They run side by side, and
// their outcomes are taken in the steps' order: a failed install is the
// sync's error whatever the listing gave (the listing is stopped then), and
// a failed listing never stops the install, so the shared folders end up as
// they would one step after the other. Each branch owns this state, since a
// sync torn down early returns before they end.
struct LoaderBesideListing {
    ModsContext ctx;
    modes::GameMode mode;
    std::string loader;
    ProgressSink progress;
    std::shared_ptr<const PackInHand> pack;
    std::optional<ModsLock> previous;
    fs::path instance;
    CancellationToken stop_listing;
    Status installed;
    std::optional<Result<Listed>> listed;
};

Task<Result<Listed>> list_and_hash(std::shared_ptr<LoaderBesideListing> s) {
    auto files = co_await list_new_files(s->ctx, s->mode, s->pack->index, s->previous, s->instance);
    if (!files) co_return std::move(files).error();
    auto present = co_await run_blocking_fs([&] {
        return hash_present_files(s->instance, files->entries,
                                  s->previous ? s->previous->files : std::vector<LockFile>{});
    });
    if (!present) co_return std::move(present).error();
    co_return Listed{std::move(*files), std::move(*present)};
}

Task<void> install_loader_or_list(std::shared_ptr<LoaderBesideListing> s, std::size_t branch) {
    if (branch == 0) {
        s->installed = co_await install::install_loader(s->ctx.network, s->ctx.fabric_meta_base, s->ctx.data_root,
                                                        s->ctx.urls, s->mode.minecraft, s->loader, s->progress);
        if (!s->installed) s->stop_listing.cancel();
    } else {
        s->listed = co_await race(s->stop_listing, list_and_hash(s));
    }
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

// Where the extracted overrides lie in the staging folder.
constexpr std::string_view kStagedOverrides = "overrides";

struct CheckedUpdate {
    FilePlan plan;
    std::vector<JournalSetAside> set_aside;
    std::vector<JournalMove> moves;
    std::vector<JournalRemoval> removals;
    // What the launcher may replace at each path it places a file at.
    std::map<std::string, std::string, std::less<>> replaces;
};

// What the launcher may replace at `path`, where `here` stands now: those
// bytes when it wrote them, else what the last lock vouches for there.
std::optional<std::string> replaceable(const Owned& owned, std::string_view path,
                                       const std::optional<std::string>& here) {
    if (here && owned.wrote(path, *here)) return here;
    return owned.tracked(path);
}

// The update checked whole against the folder as it stands, changing
// nothing. A file standing where the update removes, whose bytes the
// launcher did not write (`Owned`), is set aside first; where it places a
// file, the apply keeps aside whatever stands there then that it may not
// replace. No path the update writes or removes may lie through a link, nor
// a folder or a link stand where a file goes.
Result<CheckedUpdate> check_update(const fs::path& instance, const std::vector<LockFile>& entries,
                                   const std::optional<ModsLock>& old, const Owned& owned,
                                   const PresentFiles& present, const fs::path* overrides_of) {
    CheckedUpdate out{plan_file_moves(entries, old ? old->files : std::vector<LockFile>{}, present), {}, {}, {}, {}};
    const FilePlan& plan = out.plan;
    if (overrides_of) CORV_TRY(check_mrpack_overrides(*overrides_of));

    // Each path's first entry, as a search from the front finds it.
    std::map<std::string_view, const LockFile*> by_path;
    for (const auto& e : entries) by_path.emplace(e.path, &e);
    std::vector<std::string_view> placed(plan.to_fetch.begin(), plan.to_fetch.end());
    for (const auto& move : plan.to_move) placed.push_back(move.second);
    for (auto path : placed) {
        auto found = by_path.find(path);
        const LockFile* entry = found == by_path.end() ? nullptr : found->second;
        if (!entry || (!entry->url && std::find(plan.to_fetch.begin(), plan.to_fetch.end(), path) != plan.to_fetch.end()))
            return CoreError::mods(fmt::format("{} is missing and its source is not known; repair the instance", path));
        CORV_TRY(check_place(instance, path));
        std::optional<std::string> here;
        if (auto found = present.find(std::string(path)); found != present.end()) here = found->second;
        if (auto digest = replaceable(owned, path, here)) out.replaces.emplace(path, std::move(*digest));
    }
    for (const auto& [from, to] : plan.to_move) {
        CORV_TRY(check_place(instance, from));
        std::optional<std::string> replaces;
        if (auto found = out.replaces.find(to); found != out.replaces.end()) replaces = found->second;
        out.moves.push_back(JournalMove{from, to, present.at(from), std::move(replaces)});
    }
    // A tracked file the player changed is kept aside rather than removed:
    // the game never loads two copies of a mod the player modified. The
    // player's bytes at a path only an unfinished update named were never
    // the launcher's: their own file, left as it is.
    for (const auto& path : plan.to_remove) {
        CORV_TRY(check_place(instance, path));
        const std::string& digest = present.at(path);
        if (!owned.must_keep(path, digest)) out.removals.push_back(JournalRemoval{path, digest});
        else if (owned.tracked(path)) out.set_aside.push_back(JournalSetAside{path, digest, true});
    }
    return out;
}

// The staging folder, empty, inside the instance: on its file system
// wherever it lies, so a staged file is put in its place by a rename.
Status make_staging(const fs::path& instance, const fs::path& staging) {
    std::error_code ec;
    fs::create_directories(instance, ec);
    if (ec) return io_error_at(instance, ec);
    fs::remove_all(staging, ec);
    if (ec) return io_error_at(staging, ec);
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
        if (!owned.must_keep(o.path, **digest)) journal.removals.push_back(JournalRemoval{o.path, **digest});
        else if (owned.tracked(o.path)) journal.setAside.push_back(JournalSetAside{o.path, **digest, true});
    }
}

// The update's new files fetched into the staging folder and the pack's
// overrides extracted there (when `overrides_of`), each verified; their
// placements go into the journal, and the overrides into the lock.
Task<Status> stage_update(const ModsContext& ctx, const ProgressSink& progress, const fs::path& instance,
                          const fs::path& staging, const CheckedUpdate& checked, ModsLock& lock,
                          const std::map<std::string, std::string>& pack_sha512, const fs::path* overrides_of,
                          const Owned& owned, SyncJournal& journal) {
    auto jobs = co_await run_blocking_fs([&]() -> Result<std::vector<DownloadJob>> {
        CORV_TRY(make_staging(instance, staging));
        return Result<std::vector<DownloadJob>>(staged_fetches(staging, checked, lock.files, pack_sha512, journal));
    });
    if (!jobs) co_return std::move(jobs).error();
    CORV_CO_TRY(co_await download_all(ctx.network, std::move(*jobs), progress));
    if (!overrides_of) co_return Status{};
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
    co_return Status{};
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
        (void)remove_sync_staging(data_root, mode_id);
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
    auto loader_at = fetched->index.dependencies.find(std::string(kLoaderKey));
    if (loader_at == fetched->index.dependencies.end()) co_return CoreError::mods("the pack pins no Fabric loader");
    const std::string loader = loader_at->second;
    // It becomes part of an address and of a folder name.
    CORV_CO_TRY(install::check_loader_version(loader));

    auto both = std::make_shared<LoaderBesideListing>(
        LoaderBesideListing{ctx, mode, loader, progress, std::make_shared<const PackInHand>(std::move(*fetched)),
                            planned, instance});
    auto branch = [both](std::size_t i) { return install_loader_or_list(both, i); };
    co_await run_limited(2, 2, CancellationToken{}, std::move(branch));
    if (!both->installed) co_return std::move(both->installed).error();
    progress.report(ProgressEvent::of_stage(InstallStage::Mods));
    if (!both->listed) co_return CoreError::cancelled();
    if (!*both->listed) co_return std::move(*both->listed).error();
    auto& files = both->listed->value().files;
    const auto& present = both->listed->value().present;
    const auto& old = both->previous;
    const Owned owned(start->previous, start->applying);

    const auto& pack = both->pack;
    // Overrides are placed again only with a new pack version (or when an
    // update is taken up again: some may be missing); until then the lock
    // keeps naming those the instance holds.
    const bool overrides =
        start->applying || !old || !old->pack || old->pack->versionId != pack->locked.versionId;
    ModsLock lock;
    lock.schema = 1;
    lock.minecraft = mode.minecraft;
    lock.loader = LockLoader{"fabric", loader};
    lock.pack = pack->locked;
    lock.overrides.emplace();
    if (old && !overrides && old->overrides) lock.overrides = old->overrides;

    // Check, changing nothing: the whole update against the folder as it stands.
    auto checked = co_await run_blocking_fs([&]() -> Result<CheckedUpdate> {
        if (options.rebuild) drop_unfetchable(files, present);
        // The lock never names a file that is not on disk: one the player
        // took away is no longer the pack's to track.
        std::erase_if(*lock.overrides, [&](const LockOverride& o) {
            auto kind = entry_kind_inside(instance, o.path);
            return !(kind && *kind == EntryKind::File);
        });
        return check_update(instance, files.entries, old, owned, present, overrides ? &pack->mrpack : nullptr);
    });
    if (!checked) co_return std::move(checked).error();
    const FilePlan& plan = checked->plan;

    lock.files = std::move(files.entries);
    lock.unresolved = std::move(files.unresolved);
    const auto file_count = static_cast<std::uint64_t>(lock.files.size());
    if (!overrides && plan.to_move.empty() && checked->removals.empty() && checked->set_aside.empty() &&
        plan.to_fetch.empty()) {
        CORV_CO_TRY(co_await run_blocking_fs([&]() -> Status {
            CORV_TRY(set_aside_broken_files(ctx.data_root, mode.id, *start));
            // A sync that changes nothing writes nothing, and waits for no flush.
            return finish_apply(ctx.data_root, mode.id, &lock, std::nullopt, MarkerAfter::Cleared);
        }));
        co_return SyncOutcome{loader, pack->index.name, pack->locked, file_count};
    }

    // Stage: every new file fetched and every override extracted aside, each
    // verified. A failure here leaves the instance as it was and takes the
    // staging folder away (a kill leaves it to the next sync).
    const fs::path staging = sync_staging_dir(ctx.data_root, mode.id);
    SyncJournal journal;
    journal.setAside = std::move(checked->set_aside);
    auto staged = co_await stage_update(ctx, progress, instance, staging, *checked, lock, files.pack_sha512,
                                        overrides ? &pack->mrpack : nullptr, owned, journal);
    if (!staged) {
        // What cannot be removed now is removed by the next sync.
        auto cleared = co_await run_blocking_fs([&] { return remove_sync_staging(ctx.data_root, mode.id); });
        (void)cleared;
        co_return std::move(staged).error();
    }

    // Apply, under the journal: a kill from here on is completed by the next sync.
    journal.moves = std::move(checked->moves);
    journal.removals = std::move(checked->removals);
    auto applied = co_await run_blocking_fs([&]() -> Result<Completion> {
        if (overrides && old && old->overrides)
            dropped_overrides(instance, *old->overrides, *lock.overrides, lock.files, owned, journal);
        journal.lock = std::move(lock);
        CORV_TRY(check_apply_room(instance, journal));
        CORV_TRY(set_aside_broken_files(ctx.data_root, mode.id, *start));
        CORV_TRY(begin_apply(ctx.data_root, mode.id, journal));
        return complete_apply(ctx.data_root, mode.id, journal, Completer::OwnApply);
    });
    if (!applied) co_return std::move(applied).error();
    if (!applied->settled) co_return CoreError::mods(fmt::format("{} was not staged", applied->missing.front()));
    co_return SyncOutcome{loader, pack->index.name, pack->locked, file_count};
}

}  // namespace

std::string_view pack_project_id() { return CORV_PACK_PROJECT_ID; }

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
