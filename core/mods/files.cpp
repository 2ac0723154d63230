/*
 * Keeps a mode's mod files on disk: the player's list and the mods lock, both stored as JSON, and
 * the marker of waiting changes. Edits of the list go through change_player_mod, which rereads the
 * file, or save_player_mods, which replaces it whole; both hold the same mutex for that file.
 * Other functions check the paths a lock names before they are used, and work out which projects
 * the pack ships, from the lock first and from the cached pack index when the lock names none.
 */
#include "core/mods/files.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/paths.hpp"

namespace corv::mods {
namespace fs = std::filesystem;

namespace {

// Read-modify-write of one "mods.json" is serialised per file: two changes
// of the player's mods made at once must both land.
std::shared_ptr<std::mutex> player_mods_mutex(const fs::path& path) {
    // `table_mutex` guards only the lookup and is released before the caller locks the file's own
    // mutex, so work on one file does not hold up another. Entries stay in the table, so a path
    // gets the same mutex each time. The key is the path as spelled: callers must build it with
    // player_mods_path.
    static std::mutex table_mutex;
    static std::map<fs::path, std::shared_ptr<std::mutex>> table;
    std::lock_guard lock(table_mutex);
    auto& slot = table[path];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

Status not_installed(std::string_view project) { return CoreError::mods(fmt::format("{} is not installed", project)); }

// The first entry of `project` changed by `change`, the whole list written
// back; the file is never created for a project it does not hold.
template <class F>
Status change_player_mod(const fs::path& data_root, std::string_view mode_id, std::string_view project, F change) {
    const fs::path path = player_mods_path(data_root, mode_id);
    // Declared before `lock`, so the mutex outlives its lock. The lock covers the read as well as
    // the write, otherwise a change saved in between would be lost.
    auto guard = player_mods_mutex(path);
    std::lock_guard lock(*guard);
    auto mods = read_player_mods(path);
    if (!mods) return std::move(mods).error();
    for (auto& mod : mods->mods) {
        if (mod.project != project) continue;
        change(mod);
        mods->schema = 1;
        return write_player_mods(path, *mods);
    }
    // A list that was empty or had no file ends here too, with nothing written.
    return not_installed(project);
}

}  // namespace

std::string player_mods_text(const PlayerMods& mods) { return json::to_pretty(mods); }
std::string mods_lock_text(const ModsLock& lock) { return json::to_pretty(lock); }

Result<PlayerMods> read_player_mods(const fs::path& path) {
    auto read = read_json_file<PlayerMods>(path);
    if (!read) return std::move(read).error();
    // A read that gives no document counts as an empty list, not as a failure.
    if (!read->has_value()) return PlayerMods{};
    return std::move(**read);
}

Status write_player_mods(const fs::path& path, const PlayerMods& mods) {
    return write_atomic(path, player_mods_text(mods), false);
}

Result<std::optional<ModsLock>> read_mods_lock(const fs::path& path) { return read_json_file<ModsLock>(path); }

Status write_mods_lock(const fs::path& path, const ModsLock& lock) {
    return write_atomic(path, mods_lock_text(lock), false);
}

Result<PlayerMods> load_player_mods(const fs::path& data_root, std::string_view mode_id) {
    return read_player_mods(player_mods_path(data_root, mode_id));
}

// Replaces the whole list without rereading it, so the mutex keeps writes apart but does not merge
// them. A caller that loaded the list earlier, as install_mod does before its network requests,
// needs the mode's instance lock to keep changes made meanwhile.
Status save_player_mods(const fs::path& data_root, std::string_view mode_id, std::vector<PlayerMod> mods) {
    const fs::path path = player_mods_path(data_root, mode_id);
    auto guard = player_mods_mutex(path);
    std::lock_guard lock(*guard);
    return write_player_mods(path, PlayerMods{1, std::move(mods)});
}

Status set_mod_enabled(const fs::path& data_root, std::string_view mode_id, std::string_view project, bool enabled) {
    return change_player_mod(data_root, mode_id, project, [&](PlayerMod& mod) { mod.enabled = enabled; });
}

Status set_player_mod_version(const fs::path& data_root, std::string_view mode_id, std::string_view project,
                              std::string_view version) {
    return change_player_mod(data_root, mode_id, project, [&](PlayerMod& mod) { mod.version = std::string(version); });
}

Status mark_mods_pending(const fs::path& data_root, std::string_view mode_id, bool over_record) {
    // Unless `over_record` is set, a marker that already has content is left alone, since the
    // write would replace that content. One that is missing, empty or cannot be read goes on to
    // the write.
    if (!over_record) {
        auto held = read_file_if_exists(mods_pending_path(data_root, mode_id));
        if (held && *held && !(*held)->empty()) return {};
    }
    return write_atomic(mods_pending_path(data_root, mode_id), "", false);
}

Status check_clean_path(std::string_view path) {
    auto clean = check_modpack_path(path);
    if (!clean) return std::move(clean).error();
    // Passing the check is not enough: a path that the check had to rewrite is refused, so the
    // lock's own text can be used as the path.
    if (*clean != path) return CoreError::invalid_data(fmt::format("unsafe path in modpack: {}", path));
    return {};
}

Status check_kept_copy(const LockKeptCopy& kept) {
    CORV_TRY(check_clean_path(kept.path));
    // The sync renames over this name: it must be a copy of its own path.
    const std::string_view copy = kept.copy;
    // The copy's name must be one that aside_name gives for this path: either the first name, or
    // the first name with a dot and a number. As the name is derived from a path already checked,
    // it needs no path check of its own.
    const std::string first = aside_name(kept.path, "player", 1);
    bool named = copy == first;
    if (!named && copy.starts_with(first + ".")) {
        const std::string_view number = copy.substr(first.size() + 1);
        // The tests before std::stoi keep it from throwing: digits only, and at most nine of them,
        // so 999999999 still fits a 32-bit int. Building the name again settles the rest: an
        // ending of ".1" is refused because number 1 gives the first name, without an ending, and
        // ".02" is refused for its leading zero.
        named = !number.empty() && number.size() <= 9 && number.front() != '0' &&
                number.find_first_not_of("0123456789") == std::string_view::npos &&
                aside_name(kept.path, "player", std::stoi(std::string(number))) == copy;
    }
    if (!named) return CoreError::invalid_data(fmt::format("{} is not a kept copy of {}", kept.copy, kept.path));
    return {};
}

Status check_lock_paths(const ModsLock& lock) {
    for (const auto& f : lock.files) CORV_TRY(check_clean_path(f.path));
    if (lock.overrides)
        for (const auto& f : *lock.overrides) CORV_TRY(check_clean_path(f.path));
    for (const auto& k : lock.keptCopies) CORV_TRY(check_kept_copy(k));
    return {};
}


bool mods_pending(const fs::path& data_root, std::string_view mode_id) {
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link still counts as a marker.
    // The content plays no part.
    return fs::exists(fs::symlink_status(mods_pending_path(data_root, mode_id), ec));
}

Status withdraw_mods_pending(const fs::path& data_root, std::string_view mode_id) {
    return clear_mods_pending(data_root, mode_id);
}

Status clear_mods_pending(const fs::path& data_root, std::string_view mode_id) {
    const fs::path path = mods_pending_path(data_root, mode_id);
    std::error_code ec;
    // Removing a marker that is not there sets no error, so clearing twice succeeds.
    fs::remove(path, ec);
    if (ec) return io_error_at(path, ec);
    return {};
}

Status set_aside_mods_lock(const fs::path& data_root, std::string_view mode_id) {
    auto kept = link_aside(mods_lock_path(data_root, mode_id));
    if (!kept) return std::move(kept).error();
    log::warn("corv_core::mods", "the mods lock does not read; set aside to be rebuilt", {{"path", path_text(*kept)}});
    return {};
}

std::optional<std::string> project_id_from_url(std::string_view url) {
    auto at = url.find("/data/");
    if (at == std::string_view::npos) return std::nullopt;
    // Skips the six characters of "/data/". From "/data/AbC123/versions/x.jar" the id is "AbC123";
    // without a further slash the rest of the text is taken, and must then pass the checks on
    // length and characters.
    auto rest = url.substr(at + 6);
    auto id = rest.substr(0, rest.find('/'));
    if (id.empty() || id.size() > 32) return std::nullopt;
    for (unsigned char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    return std::string(id);
}

void pack_origin_projects(const std::vector<LockFile>& files, std::set<std::string>& out) {
    for (const auto& f : files)
        if (f.origin == FileOrigin::Pack && f.project) out.insert(*f.project);
}

void pack_file_project_ids(const std::vector<PackFile>& files, std::set<std::string>& out) {
    for (const auto& f : files) {
        // Only the first address is tried. A file without one, or whose address holds no project
        // id, adds nothing, so the set can be smaller than the file list.
        if (f.downloads.empty()) continue;
        if (auto id = project_id_from_url(f.downloads.front())) out.insert(std::move(*id));
    }
}

Result<std::optional<PackIndex>> cached_pack_index(const fs::path& data_root, const LockPack& pack) {
    // The digest becomes a file name in the cache: anything else a lock was
    // edited into holding ("../x") names no cached copy.
    if (!is_sha1_hex(pack.mrpackSha1)) return std::optional<PackIndex>{};
    const fs::path path = mrpack_cache_path(data_root, pack.mrpackSha1);
    std::error_code ec;
    // A pack that is not in the cache is a success without an index; only a cached copy that
    // cannot be read is an error.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<PackIndex>{};
    auto index = read_mrpack_index(path);
    if (!index) return std::move(index).error();
    return std::optional<PackIndex>(std::move(*index));
}

Result<std::set<std::string>> pack_project_ids(const fs::path& data_root, std::string_view mode_id) {
    auto lock = read_mods_lock(mods_lock_path(data_root, mode_id));
    if (!lock) return std::move(lock).error();
    std::set<std::string> ids;
    if (!lock->has_value()) return ids;
    pack_origin_projects((*lock)->files, ids);
    // The index is opened only when the lock's files name no pack project at all. One id found in
    // the lock is enough to skip it, which also means that a broken cached copy cannot fail the
    // call then.
    if (ids.empty() && (*lock)->pack) {
        auto index = cached_pack_index(data_root, *(*lock)->pack);
        if (!index) return std::move(index).error();
        if (*index) pack_file_project_ids((*index)->files, ids);
    }
    return ids;
}

Result<std::string> pack_display_name(const fs::path& data_root, const LockPack& pack) {
    if (!pack.name.empty()) return pack.name;
    auto index = cached_pack_index(data_root, pack);
    if (!index) return std::move(index).error();
    // With no name in the lock and no cached index, the name is empty rather than an error.
    return *index ? (*index)->name : std::string();
}

Result<ModeProjects> mode_projects(const fs::path& data_root, std::string_view mode_id) {
    auto pack = pack_project_ids(data_root, mode_id);
    if (!pack) return std::move(pack).error();
    auto player = load_player_mods(data_root, mode_id);
    if (!player) return std::move(player).error();
    ModeProjects projects{std::move(*pack), {}};
    // A project can be in both sets, when the player lists a mod that the pack ships too.
    for (const PlayerMod& m : player->mods) projects.listed.insert(m.project);
    return projects;
}

Result<std::string> player_mod_entry(std::string_view file_name, std::string_view suffix) {
    if (file_name.find_first_of("/\\") != std::string_view::npos)
        return CoreError::mods(fmt::format("unsafe mod filename: {}", file_name));
    // Every trailing ".jar" goes before the suffix is added, so "a.jar.jar" with the suffix ".jar"
    // becomes "mods/a.jar". Separators were refused above, which keeps the entry directly inside
    // "mods".
    std::string_view stem = file_name;
    while (stem.ends_with(".jar")) stem.remove_suffix(4);
    std::string path = fmt::format("mods/{}{}", stem, suffix);
    CORV_TRY(check_modpack_path(path));
    return path;
}

}  // namespace corv::mods
