#include "core/launcher/jobs.hpp"

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/file_digest.hpp"
#include "core/install/fabric.hpp"
#include "core/install/kept_staging.hpp"
#include "core/install/libraries.hpp"
#include "core/install/version_hold.hpp"
#include "core/install/version_switch.hpp"
#include "core/instance/record.hpp"
#include "core/java/runtime.hpp"
#include "core/launcher/launcher.hpp"
#include "core/modes/manifest.hpp"
#include "core/mods/files.hpp"
#include "core/mods/sync.hpp"
#include "core/net/batch.hpp"
#include "core/paths.hpp"
#include "core/system/system.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

// The mods of the mode brought in line with its pack, client mod and the
// player's choices.
Task<Result<mods::SyncOutcome>> sync_instance_mods(Launcher& launcher, const modes::GameMode& mode,
                                                   const Downloader& network, ProgressSink progress, bool rebuild) {
    mods::ModsContext context = launcher.mods_context(network);
    modes::GameMode copy = mode;
    mods::SyncOptions options{rebuild};
    co_return co_await mods::sync_mods(std::move(context), std::move(copy), std::move(progress), options);
}

// What the instance record vouches for reaches the disk before it is
// written: the version's and the loader's files, those found in place too,
// since a killed install may have left them in memory only. A record that
// stays as it was vouches for nothing new but the files fetched under it:
// those it found in place were flushed before it was first written, so only
// what was fetched since is flushed again.
// A file the batches flushed already costs only its folder's flush.
Status vouch_for(const fs::path& data_root, Fetched files, bool record_written) {
    if (!record_written) files.present.clear();
    return sync_fetched(data_root, files);
}

// The loader's profile saved for the pair merged into the vanilla profile.
Result<install::LaunchProfile> with_fabric(install::LaunchProfile profile, const install::FabricProfile& fabric,
                                           const fs::path& data_root) {
    CORV_TRY(install::merge_fabric_into(profile.version, profile.classpath, fabric, data_root));
    return profile;
}

// The SHA-1 of the version's document in place: what a record names as the
// document this data folder's stores were completed for. None when it cannot
// be read.
std::optional<std::string> document_in_place(const fs::path& data_root, const std::string& version) {
    auto digest = sha1_file(version_json_path(data_root, version));
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

// Whether the document in place is another than the one the mode's record
// says this data folder's stores were completed for: a data folder sharing
// the versions folder switched it in, and the libraries and asset index here
// may still be the old document's. A record that names none was written
// before it was kept and is taken at its word.
bool changed_elsewhere(const fs::path& data_root, const InstanceRecord& record) {
    if (!record.versionSha1) return false;
    auto now = document_in_place(data_root, record.minecraft);
    return !now || !same_digest(*now, *record.versionSha1);
}

// The failure of an install that could not reach the network, for a version
// whose document changed since this data folder's stores were completed for
// it: what stands in the way and what to do, said plainly, rather than what
// the network answered.
CoreError offline_failure(const fs::path& data_root, const std::optional<InstanceRecord>& record,
                          const std::string& version, CoreError err) {
    if (!err.is(CoreError::Kind::Network) && !err.is(CoreError::Kind::Unreachable)) return err;
    if (!record || record->minecraft != version || !changed_elsewhere(data_root, *record)) return err;
    return CoreError::unreachable(fmt::format(
        "game version {} changed since its files in this data folder were checked (another data folder sharing its "
        "versions folder installed it anew); connect to the network once to bring them up to date ({})",
        version, err.message()));
}

// More entries than this in the instances folder are no modes of ours: the
// versions they name are not told, and nothing is removed on their account.
constexpr std::size_t kMaxInstanceEntries = 1000;

// The game versions a modes manifest names, read for their names alone: a
// name only keeps a folder, so the copy need not be verified for that.
Status add_manifest_versions(std::string_view manifest, std::vector<std::string>& named) {
    auto raw = json::from_text<modes::RawManifest>(manifest);
    if (!raw) return std::move(raw).error();
    for (const auto& entry : raw->modes)
        if (const json::Value* version = entry.find("minecraft"); version && version->is_string())
            named.push_back(version->as_string());
    return {};
}

// The game versions some mode of this data folder names: the one being
// prepared, those its modes' records name, and those of the modes catalogue
// (the cached copy and the built-in one). None when any of them cannot be
// read: nothing is removed on a guess.
std::optional<std::vector<std::string>> versions_named(const fs::path& root, const modes::GameMode& mode) {
    std::vector<std::string> named{mode.minecraft};
    if (!add_manifest_versions(modes::builtin_manifest_bytes(), named)) return std::nullopt;
    auto cached = read_file_if_exists(modes_cache_path(root));
    if (!cached) return std::nullopt;
    if (*cached && !add_manifest_versions(**cached, named)) return std::nullopt;
    std::error_code ec;
    std::size_t entries = 0;
    for (auto it = fs::directory_iterator(instances_dir(root), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (++entries > kMaxInstanceEntries) return std::nullopt;
        const std::string id = it->path().filename().native();
        if (!modes::is_valid_mode_id(id)) continue;
        auto record = read_instance_record(root, id);
        if (!record) return std::nullopt;
        if (*record) named.push_back((*record)->minecraft);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    return named;
}

bool all_exist(const std::vector<fs::path>& paths) {
    std::error_code ec;
    for (const auto& p : paths)
        if (!fs::exists(p, ec)) return false;
    return true;
}

}  // namespace

Status check_mode_open(const modes::GameMode& mode) {
    if (!mode.available) return CoreError::launch(fmt::format("mode {} is not open yet", mode.id));
    return {};
}

Task<Result<install::LaunchProfile>> prepare_instance(Launcher& launcher, const modes::GameMode& mode,
                                                      ProgressSink progress, bool repair) {
    const fs::path root = launcher.data_root;
    const std::string mode_id = mode.id;
    auto read_record = [&root, &mode_id] { return read_instance_record(root, mode_id); };
    auto record = co_await run_blocking_fs(read_record);
    if (!record) co_return std::move(record).error();

    const std::uint64_t need = record->has_value() ? kUpdateNeedMb : kFreshInstallNeedMb;
    // Unknown free space is no reason to refuse: the downloads will tell.
    if (auto free = free_space_mb(root); free && *free < need) co_return CoreError::disk_full(need, *free);
    const Downloader network = launcher.install_token();
    install::InstallContext context = launcher.install_context(network);
    // A repair judges every shared file by its digest and mends only what it
    // finds wrong: a marker another mode relies on stays while its store is
    // whole, whatever becomes of the repair.
    context.verify = repair;
    if (*record && (*record)->minecraft == mode.minecraft) context.stores_checked_for = (*record)->versionSha1;
    // What failed installs kept for versions no mode names any more goes:
    // no install will take it up.
    (void)co_await run_blocking_fs([&]() -> Status {
        if (auto named = versions_named(root, mode)) install::sweep_abandoned_staging(root, *named);
        return {};
    });
    std::string version_id = mode.minecraft;
    auto vanilla = co_await install::install_version(std::move(context), std::move(version_id), progress);
    if (!vanilla) {
        auto failed = co_await run_blocking_fs([&]() -> Result<void> {
            return offline_failure(root, *record, mode.minecraft, std::move(vanilla).error());
        });
        co_return std::move(failed).error();
    }

    auto synced = co_await sync_instance_mods(launcher, mode, network, progress, repair);
    if (!synced) co_return std::move(synced).error();

    const std::string minecraft = mode.minecraft;
    const std::string loader_version = synced->loader_version;
    // The loader's files reached the disk before the mods lock that names them.
    Fetched vouched = std::move(vanilla->files);
    auto finish = [&]() -> Result<install::LaunchProfile> {
        auto fabric = install::load_saved_fabric_profile(root, minecraft, loader_version);
        if (!fabric)
            return CoreError::mods(
                fmt::format("the mods sync left no Fabric profile for {} {}", minecraft, loader_version));
        auto merged = with_fabric(std::move(vanilla->profile), *fabric, root);
        if (!merged) return merged;
        // The version is held: the document in place is the one the install
        // completed the stores for.
        CORV_TRY(mark_installed(
            root, mode_id, minecraft, [&](bool written) { return vouch_for(root, std::move(vouched), written); },
            document_in_place(root, minecraft)));
        return merged;
    };
    co_return co_await run_blocking_fs(finish);
}

Task<Result<install::LaunchProfile>> install_instance(Launcher& launcher, const modes::GameMode& mode,
                                                      ProgressSink progress) {
    CORV_CO_TRY(check_mode_open(mode));
    co_return co_await prepare_instance(launcher, mode, progress);
}

Task<Result<install::LaunchProfile>> repair_instance(Launcher& launcher, const modes::GameMode& mode,
                                                     ProgressSink progress) {
    CORV_CO_TRY(check_mode_open(mode));
    co_return co_await prepare_instance(launcher, mode, progress, true);
}

Result<std::optional<install::LaunchProfile>> installed_launch_profile(const Launcher& launcher,
                                                                       const modes::GameMode& mode) {
    using Found = std::optional<install::LaunchProfile>;
    const fs::path& root = launcher.data_root;
    auto record = read_instance_record(root, mode.id);
    if (!record) return std::move(record).error();
    if (!*record || (*record)->minecraft != mode.minecraft) return Found{};
    // The version names folders and files below: one that cannot be a plain
    // name was never installed.
    if (!is_plain_name(mode.minecraft)) return Found{};

    auto lock = mods::read_mods_lock(mods_lock_path(root, mode.id));
    if (!lock) return std::move(lock).error();
    if (!*lock || (*lock)->minecraft != mode.minecraft || (*lock)->loader.kind != "fabric") return Found{};

    // The version held before it is read, for the game that will start from
    // it: no switch comes between. A switch holding it now, or one a killed
    // install left under way, sends the play to a preparation, which waits
    // for it or completes it.
    auto hold = install::try_hold_version(root, mode.minecraft);
    if (!hold) return std::move(hold).error();
    if (!*hold || install::switch_under_way(root, mode.minecraft)) return Found{};
    // The libraries and asset index here were checked for the document the
    // record names: another one in place (switched in through a versions
    // folder shared with another data folder) is checked first.
    if (changed_elsewhere(root, **record)) return Found{};

    // Nothing is fetched here: the context only names the files.
    const install::InstallContext ctx = launcher.install_context(launcher.http);
    auto version = install::read_saved_json(version_json_path(root, mode.minecraft));
    if (!version) return Found{};
    const fs::path client = client_jar_path(root, mode.minecraft);
    std::error_code ec;
    if (!fs::exists(client, ec)) return Found{};
    auto java = java::installed_java(root, ctx.platform.os, version->javaVersion.component);
    if (!java) return Found{};
    auto plan = install::plan_libraries(root, ctx.platform, ctx.urls, *version);
    if (!plan || !all_exist(plan->classpath)) return Found{};
    if (plan->log_config && !fs::exists(*plan->log_config, ec)) return Found{};
    auto index = asset_index_path(root, version->assetIndex.id);
    if (!index) return Found{};
    // The game reads the index in place, whoever put it there: the objects
    // it names must be this data folder's, which their own marker says.
    auto in_place = sha1_file(*index);
    if (!in_place) return Found{};
    if (!same_digest(*in_place, version->assetIndex.sha1)) {
        // Another version's install may have switched in a re-published index
        // under the same id: put in place whole under its marker, it is the
        // one this version's game reads too, while the stores here were
        // checked for the document in place (its record names it).
        if (!(*record)->versionSha1) return Found{};
        auto placed = read_marker_text(fs::path(*index).replace_extension("complete"));
        if (!placed || !same_digest(*placed, *in_place)) return Found{};
    }
    auto objects_marker = asset_objects_marker_path(root, *in_place);
    if (!objects_marker) return Found{};
    auto vouched = read_marker_text(*objects_marker);
    if (!vouched || !same_digest(*vouched, *in_place)) return Found{};

    install::LaunchProfile vanilla{std::move(*version), client, std::move(*java), std::move(plan->classpath),
                                   std::move(plan->log_config), std::move(**hold)};
    auto fabric = install::load_saved_fabric_profile(root, mode.minecraft, (*lock)->loader.version);
    if (!fabric || fabric->inheritsFrom != mode.minecraft) return Found{};
    auto merged = with_fabric(std::move(vanilla), *fabric, root);
    if (!merged) return std::move(merged).error();
    if (!all_exist(merged->classpath)) return Found{};
    return Found{std::move(*merged)};
}

}  // namespace corv
