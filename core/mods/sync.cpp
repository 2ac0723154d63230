#include "core/mods/sync.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs/blocking.hpp"
#include "core/fs/inside.hpp"
#include "core/install/fabric.hpp"
#include "core/install/maven.hpp"
#include "core/log.hpp"
#include "core/mods/modpack.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/mods/player_resolution.hpp"
#include "core/mods/reconcile.hpp"
#include "core/net/batch.hpp"
#include "core/net/hash.hpp"
#include "core/net/json_request.hpp"
#include "core/paths.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/limited.hpp"
#include "core/url/percent.hpp"

#ifndef CORV_PACK_PROJECT_ID
#error "CORV_PACK_PROJECT_ID must be set by the build"
#endif

namespace corv::mods {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corv_core::mods";
constexpr std::string_view kLoaderKey = "fabric-loader";
// A loader profile is a few KiB, a ".sha1" file 40 digits and perhaps a name.
constexpr std::uint64_t kMaxFabricProfileBytes = 1u << 20;
constexpr std::uint64_t kMaxSidecarBytes = 4u << 10;

bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The previous lock, or none. One that does not read (or names a path the
// sync could never have written) ends the sync, unless the caller asked for
// a rebuild: then it is set aside and the sync starts from nothing. A rebuild
// also forgets entries whose file is gone and cannot be fetched again.
Result<std::optional<ModsLock>> read_previous_lock(const fs::path& data_root, std::string_view mode_id,
                                                   bool rebuild) {
    auto lock = read_mods_lock(mods_lock_path(data_root, mode_id));
    if (lock && *lock) {
        if (auto paths = check_lock_paths(**lock); !paths) lock = std::move(paths).error();
    }
    if (!lock) {
        if (!rebuild || !lock.error().is(CoreError::Kind::InvalidData)) return std::move(lock).error();
        CORV_TRY(set_aside_mods_lock(data_root, mode_id));
        return std::optional<ModsLock>{};
    }
    if (rebuild && *lock) {
        const fs::path instance = instance_dir(data_root, mode_id);
        auto& files = (*lock)->files;
        std::erase_if(files, [&](const LockFile& f) {
            if (f.url) return false;
            auto kind = entry_kind_inside(instance, f.path);
            return !(kind && *kind == EntryKind::File);
        });
    }
    return lock;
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
    DownloadJob job{file->url, mrpack, sha1, size, modrinth_cache_dir(ctx.data_root)};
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
    if (!is_plain_file(mrpack)) co_return fetched;
    log::warn(kTarget, "Modrinth unreachable, replaying the cached pack", {{"error", fetched.error().message()}});
    auto index = co_await run_blocking_fs([&mrpack] { return read_mrpack_index(mrpack); });
    if (!index) co_return std::move(index).error();
    co_return PackInHand{std::move(*index), mrpack, old};
}

// The SHA-1 a Maven repository publishes beside an artifact ("<jar>.sha1":
// the digest, possibly followed by the file name). None when the repository
// has no such file.
Task<Result<std::optional<std::string>>> published_sha1(Downloader network, std::string jar_url) {
    const std::string url = jar_url + ".sha1";
    auto request = network.client.send(Request::get(url), kMaxSidecarBytes);
    auto answer = co_await race(network.cancel, std::move(request));
    if (!answer) co_return std::move(answer).error();
    if (answer->status == 404) co_return std::optional<std::string>{};
    if (!answer->success()) co_return CoreError::http_status(url, answer->status);
    std::string_view text = answer->body;
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) co_return std::optional<std::string>{};
    text.remove_prefix(start);
    text = text.substr(0, text.find_first_of(" \t\r\n"));
    if (!is_sha1_hex(text)) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(lowercase_digest(text));
}

// The loader's launch profile: fetched from Fabric's metadata service (only
// a profile of the id the launcher files it under is taken), else the copy
// saved by an earlier sync.
Task<Result<install::FabricProfile>> loader_profile(const ModsContext& ctx, const std::string& minecraft,
                                                    const std::string& loader) {
    const std::string id = install::fabric_profile_id(loader, minecraft);
    auto url = fmt::format("{}/v2/versions/loader/{}/{}/profile/json", ctx.fabric_meta_base,
                           url::percent_encode(minecraft), url::percent_encode(loader));
    auto fetched = co_await get_json<install::FabricProfile>(ctx.network, url, kMaxFabricProfileBytes);
    const bool answered = static_cast<bool>(fetched);
    if (fetched && fetched->id != id)
        fetched = CoreError::invalid_data(
            fmt::format("the Fabric profile at {} is named {}, not {}", url, debug_quoted(fetched->id), id));
    if (fetched) co_return fetched;
    auto saved = co_await run_blocking_fs([&]() -> Result<std::optional<install::FabricProfile>> {
        return install::load_saved_fabric_profile(ctx.data_root, minecraft, loader);
    });
    if (!saved || !*saved) co_return fetched;
    // The service may have been reached and have answered wrongly: the log says which.
    log::warn(kTarget,
              answered ? "Fabric meta answered with another profile, using the saved profile"
                       : "Fabric meta unreachable, using the saved profile",
              {{"error", fetched.error().message()}});
    co_return std::move(**saved);
}

// A library without a SHA-1 in its profile whose jar an earlier sync
// verified against the digest its repository published: that digest, kept in
// the saved profile, while the jar is still in place.
std::optional<std::string> kept_digest(const std::optional<install::FabricProfile>& saved,
                                       const install::FabricLibrary& lib, const fs::path& jar) {
    if (!saved || !is_plain_file(jar)) return std::nullopt;
    for (const auto& known : saved->libraries)
        if (known.name == lib.name && known.url == lib.url && known.sha1 && is_sha1_hex(*known.sha1)) return known.sha1;
    return std::nullopt;
}

// The profile saved under the launcher's id, then its libraries in the
// shared folder, each verified by the SHA-1 the profile gives, else the one
// kept from an earlier sync for a jar in place, else the one its repository
// publishes beside it. A published digest is kept with the saved profile
// once its jar has been verified, so a later sync (offline too) checks the
// jar without a request.
Task<Status> install_loader(const ModsContext& ctx, const std::string& minecraft, const std::string& loader,
                            const ProgressSink& progress) {
    progress.report(ProgressEvent::of_stage(InstallStage::Loader));
    auto profile = co_await loader_profile(ctx, minecraft, loader);
    if (!profile) co_return std::move(profile).error();
    auto saved = co_await run_blocking_fs([&]() -> Result<std::optional<install::FabricProfile>> {
        return install::load_saved_fabric_profile(ctx.data_root, minecraft, loader);
    });
    if (!saved) co_return std::move(saved).error();

    std::vector<fs::path> destinations;
    std::vector<std::string> urls;
    for (auto& lib : profile->libraries) {
        auto relative = install::maven_path(lib.name);
        if (!relative) co_return std::move(relative).error();
        auto destination = library_file_path(ctx.data_root, *relative);
        if (!destination) co_return std::move(destination).error();
        CORV_CO_TRY(check_document_url(ctx.urls, lib.url));
        if (!lib.sha1) lib.sha1 = kept_digest(*saved, lib, *destination);
        urls.push_back(install::ensure_trailing_slash(lib.url) + *relative);
        destinations.push_back(std::move(*destination));
    }
    CORV_CO_TRY(co_await run_blocking_fs(
        [&] { return install::save_fabric_profile(ctx.data_root, loader, minecraft, *profile); }));

    std::vector<DownloadJob> jobs;
    bool learned = false;
    for (std::size_t i = 0; i < profile->libraries.size(); ++i) {
        auto& lib = profile->libraries[i];
        if (!lib.sha1) {
            auto published = co_await published_sha1(ctx.network, urls[i]);
            if (!published) co_return std::move(published).error();
            // Never put a jar on the game's classpath unchecked.
            if (!*published)
                co_return CoreError::integrity(destinations[i], "a SHA-1 from the profile or the repository",
                                               "none published");
            lib.sha1 = std::move(**published);
            learned = true;
        }
        jobs.push_back(DownloadJob{urls[i], destinations[i], lib.sha1, lib.size, shared_libraries_dir(ctx.data_root)});
    }
    CORV_CO_TRY(co_await download_all(ctx.network, std::move(jobs), progress));
    if (!learned) co_return Status{};
    co_return co_await run_blocking_fs(
        [&] { return install::save_fabric_profile(ctx.data_root, loader, minecraft, *profile); });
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
struct SideBySide {
    ModsContext ctx;
    modes::GameMode mode;
    std::string loader;
    ProgressSink progress;
    std::shared_ptr<const PackInHand> pack;
    std::optional<ModsLock> previous;
    std::optional<ModsLock> interrupted;  // what a sync that did not finish left in the marker
    fs::path instance;
    CancellationToken stop_listing;
    Status installed;
    std::optional<Result<Listed>> listed;
};

Task<Result<Listed>> list_and_hash(std::shared_ptr<SideBySide> s) {
    auto files = co_await list_new_files(s->ctx, s->mode, s->pack->index, s->previous, s->instance);
    if (!files) co_return std::move(files).error();
    auto present = co_await run_blocking_fs([&] {
        std::vector<LockFile> known = s->previous ? s->previous->files : std::vector<LockFile>{};
        if (s->interrupted) known.insert(known.end(), s->interrupted->files.begin(), s->interrupted->files.end());
        return hash_present_files(s->instance, files->entries, known);
    });
    if (!present) co_return std::move(present).error();
    co_return Listed{std::move(*files), std::move(*present)};
}

Task<void> run_side(std::shared_ptr<SideBySide> s, std::size_t branch) {
    if (branch == 0) {
        s->installed = co_await install_loader(s->ctx, s->mode.minecraft, s->loader, s->progress);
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

// The pack whose overrides the instance holds: the old lock's, unless a sync
// was interrupted, whose marker tells (none once it began extracting).
const std::optional<LockPack>& overrides_held(const std::optional<ModsLock>& previous,
                                              const std::optional<ModsLock>& interrupted) {
    static const std::optional<LockPack> none;
    if (interrupted) return interrupted->pack;
    return previous ? previous->pack : none;
}

bool overrides_due(const std::optional<LockPack>& held, const LockPack& pack) {
    return !held || held->versionId != pack.versionId;
}

// Files an interrupted sync may have placed that the old lock does not name.
// Those still as it placed them are this sync's to remove (or keep); one
// holding other content was never written by it and is left alone.
std::vector<LockFile> left_by_interrupted(const std::optional<ModsLock>& interrupted,
                                          const std::vector<LockFile>& old_files, const PresentFiles& present) {
    std::vector<LockFile> out;
    if (!interrupted) return out;
    std::set<std::string_view> old_paths;
    for (const auto& f : old_files) old_paths.insert(f.path);
    for (const auto& f : interrupted->files) {
        auto here = present.find(f.path);
        if (old_paths.contains(f.path) || here == present.end() || !same_digest(here->second, f.sha1)) continue;
        old_paths.insert(f.path);
        out.push_back(f);
    }
    return out;
}

}  // namespace

std::string_view pack_project_id() { return CORV_PACK_PROJECT_ID; }

Task<Result<SyncOutcome>> sync_mods(ModsContext ctx, modes::GameMode mode, ProgressSink progress,
                                    SyncOptions options) {
    progress.report(ProgressEvent::of_stage(InstallStage::Mods));
    const fs::path instance = instance_dir(ctx.data_root, mode.id);
    std::optional<ModsLock> interrupted;
    auto previous = co_await run_blocking_fs([&]() -> Result<std::optional<ModsLock>> {
        CORV_TRY(check_plain_name("mode id", mode.id));
        interrupted = interrupted_sync(ctx.data_root, mode.id);
        return read_previous_lock(ctx.data_root, mode.id, options.rebuild);
    });
    if (!previous) co_return std::move(previous).error();

    auto fetched = co_await resolve_pack(ctx, mode.minecraft, *previous);
    if (!fetched) co_return std::move(fetched).error();
    auto loader_at = fetched->index.dependencies.find(std::string(kLoaderKey));
    if (loader_at == fetched->index.dependencies.end()) co_return CoreError::mods("the pack pins no Fabric loader");
    const std::string loader = loader_at->second;
    // It becomes part of an address and of a folder name.
    CORV_CO_TRY(install::check_loader_version(loader));

    auto side = std::make_shared<SideBySide>(SideBySide{ctx, mode, loader, progress,
                                                         std::make_shared<const PackInHand>(std::move(*fetched)),
                                                         std::move(*previous), std::move(interrupted), instance});
    auto branch = [side](std::size_t i) { return run_side(side, i); };
    co_await run_limited(2, 2, CancellationToken{}, std::move(branch));
    if (!side->installed) co_return std::move(side->installed).error();
    progress.report(ProgressEvent::of_stage(InstallStage::Mods));
    if (!side->listed) co_return CoreError::cancelled();
    if (!*side->listed) co_return std::move(*side->listed).error();
    auto& files = side->listed->value().files;
    const auto& present = side->listed->value().present;
    const auto& old = side->previous;
    const std::vector<LockFile> no_files;
    const auto& old_files = old ? old->files : no_files;

    const auto& pack = side->pack;
    const bool overrides = overrides_due(overrides_held(old, side->interrupted), pack->locked);
    ModsLock lock;
    lock.schema = 1;
    lock.minecraft = mode.minecraft;
    lock.loader = LockLoader{"fabric", loader};
    lock.pack = pack->locked;
    ModsLock towards = lock;

    auto jobs = co_await run_blocking_fs([&]() -> Result<std::vector<DownloadJob>> {
        std::error_code ec;
        fs::create_directories(instance, ec);
        if (ec) return io_error_at(instance, ec);
        if (options.rebuild) drop_unfetchable(files, present);
        std::vector<LockFile> planned_old = old_files;
        const auto left = left_by_interrupted(side->interrupted, old_files, present);
        planned_old.insert(planned_old.end(), left.begin(), left.end());
        FilePlan plan = plan_file_moves(files.entries, planned_old, present);
        // A pack refused for its overrides is refused before the instance changes.
        if (overrides) CORV_TRY(check_mrpack_overrides(pack->mrpack));
        const bool changes = overrides || !plan.to_move.empty() || !plan.to_remove.empty() || !plan.to_fetch.empty();
        if (changes) {
            // From here until the new lock is written the instance may hold
            // part of each lock: the marker names every file this sync may
            // leave (and those an earlier one left that are still to go),
            // so a launch prepares the instance again and the next sync
            // knows them.
            towards.files = files.entries;
            std::set<std::string_view> placed;
            for (const auto& f : files.entries) placed.insert(f.path);
            for (const auto& f : left)
                if (!placed.contains(f.path)) towards.files.push_back(f);
            towards.pack = overrides_held(old, side->interrupted);
            CORV_TRY(mark_sync_started(ctx.data_root, mode.id, towards));
        }
        CORV_TRY(apply_moves_and_removals(instance, plan));
        return prepare_fetches(instance, plan, files.entries);
    });
    if (!jobs) co_return std::move(jobs).error();
    // A pack's file is checked against both digests its index names. The
    // pack's entries come first, so a path it names is the pack's file.
    for (auto& job : *jobs) {
        auto sha512 = files.pack_sha512.find(job.path.lexically_relative(instance).generic_string());
        if (sha512 != files.pack_sha512.end()) job.sha512 = sha512->second;
    }
    CORV_CO_TRY(co_await download_all(ctx.network, std::move(*jobs), progress));

    // Only a new pack version brings its configuration files again, so the
    // player's edits to them survive the syncs in between.
    if (overrides) {
        auto extracting = co_await run_blocking_fs([&]() -> Status {
            // Which pack's overrides the instance holds is unknown until the extraction ends.
            towards.pack.reset();
            return mark_sync_started(ctx.data_root, mode.id, towards);
        });
        if (!extracting) co_return std::move(extracting).error();
        auto extracted = co_await run_blocking(
            [&]() -> Result<std::uint64_t> { return extract_mrpack_overrides(pack->mrpack, instance); },
            [](std::string text) -> Result<std::uint64_t> {
                return CoreError::mods(fmt::format("override extraction failed: {}", text));
            });
        if (!extracted) co_return std::move(extracted).error();
    }

    lock.files = std::move(files.entries);
    lock.unresolved = std::move(files.unresolved);
    const auto file_count = static_cast<std::uint64_t>(lock.files.size());
    CORV_CO_TRY(co_await run_blocking_fs([&]() -> Status {
        CORV_TRY(write_mods_lock(mods_lock_path(ctx.data_root, mode.id), lock));
        return clear_mods_pending(ctx.data_root, mode.id);
    }));
    co_return SyncOutcome{loader, pack->index.name, pack->locked, file_count};
}

}  // namespace corv::mods
