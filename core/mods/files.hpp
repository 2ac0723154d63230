// The three mods files of an instance: the player's own mods ("mods.json"),
// the resolved files as the last sync left them ("mods.lock.json") and the
// marker of changes made while the game ran ("mods.pending"). A sync's own
// record of an update it applies is the journal (journal.hpp).
//
// Unlike the launcher's other files, a mods file that does not read is an
// error for the caller and is never replaced by defaults: "mods.json" holds
// the player's choices, and the lock is what the sync starts from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/unit_variant.hpp"
#include "core/mods/modpack.hpp"
#include "core/result.hpp"

namespace corv::mods {

struct PlayerMod {
    std::string project;  // Modrinth project id: the identity of the entry
    std::string slug;
    std::string name;
    std::string description;
    std::optional<std::string> iconUrl;
    std::string version;  // the Modrinth version the sync installs
    bool enabled = true;  // false: the file ends in ".jar.disabled"
    bool explicit_ = true;  // false: pulled in as a dependency
    std::vector<std::string> requiredBy;
    bool metadataChecked = false;
};

struct PlayerMods {
    std::uint32_t schema = 1;
    std::vector<PlayerMod> mods;
};

enum class FileOrigin { Pack, Player, Studio };

struct LockLoader {
    std::string kind;
    std::string version;
    bool operator==(const LockLoader&) const = default;
};

struct LockPack {
    std::string project;
    std::string versionId;
    std::string versionNumber;
    std::string mrpackSha1;  // also the name of the cached copy
    std::string name;
};

struct LockFile {
    std::string path;  // relative to the instance folder, "/"-separated
    std::string sha1;
    std::uint64_t size = 0;
    std::optional<std::string> url;
    FileOrigin origin = FileOrigin::Pack;
    std::optional<std::string> project;
    std::optional<std::string> version;
    bool stale = false;  // a player file kept from the last lock that may not be the wanted version
};

// A file the pack's overrides placed. Not one of `files`: the player may
// edit it (configuration), and it is not fetched again when it changes. A
// later pack version that no longer ships it takes it away while it still
// holds these bytes.
struct LockOverride {
    std::string path;
    std::string sha1;
};

// The one copy a sync kept aside of bytes it did not write at a path it
// tracks (a config the game rewrote, a jar the player changed). The next
// keep-aside at `path` replaces this copy while it still holds `sha1`, so
// the copies of one tracked file do not pile up; a copy of any other origin
// (the player's own file, kept when a pack first shipped its path) is never
// replaced.
struct LockKeptCopy {
    std::string path;
    std::string copy;  // one of the names `aside_name(path, "player", n)` gives
    std::string sha1;
};

struct ModsLock {
    std::uint32_t schema = 1;
    std::string minecraft;
    LockLoader loader;
    std::optional<LockPack> pack;
    std::vector<LockFile> files;
    std::vector<std::string> unresolved;  // player projects the last sync could not place
    // None in a lock written before overrides were tracked (the sync derives
    // them once from the cached pack); every lock written since has the list.
    std::optional<std::vector<LockOverride>> overrides = std::vector<LockOverride>{};
    // For paths of `files` and `overrides` only.
    std::vector<LockKeptCopy> keptCopies;
};

// File level. A missing "mods.json" reads as no mods, a missing lock as
// none; content that does not read is `InvalidData`, a file that cannot be
// read `Io` (the bounded reader's refusals included).
Result<PlayerMods> read_player_mods(const std::filesystem::path& path);
Status write_player_mods(const std::filesystem::path& path, const PlayerMods& mods);
Result<std::optional<ModsLock>> read_mods_lock(const std::filesystem::path& path);
Status write_mods_lock(const std::filesystem::path& path, const ModsLock& lock);

// The written form: two-space indentation, keys in record order, absent
// values as null, no line break after the last brace.
std::string player_mods_text(const PlayerMods& mods);
std::string mods_lock_text(const ModsLock& lock);

// Mode level: the files of `<data>/instances/<mode id>`.
Result<PlayerMods> load_player_mods(const std::filesystem::path& data_root, std::string_view mode_id);
// Writes the list with schema 1, whatever the file held before.
Status save_player_mods(const std::filesystem::path& data_root, std::string_view mode_id, std::vector<PlayerMod> mods);
// Sets "enabled" (or "version") of the first entry of the project and writes
// the whole list; no entry: `Mods` "{project} is not installed", nothing written.
Status set_mod_enabled(const std::filesystem::path& data_root, std::string_view mode_id, std::string_view project,
                       bool enabled);
Status set_player_mod_version(const std::filesystem::path& data_root, std::string_view mode_id,
                              std::string_view project, std::string_view version);

// The empty marker of changes made while the game ran, put down by a change
// of the player's before it edits "mods.json". A record an earlier build's
// sync left there is kept as it is (it already sends the next launch
// through a sync), unless `over_record`: the completion of that record
// (journal.hpp) leaves the marker in its place.
Status mark_mods_pending(const std::filesystem::path& data_root, std::string_view mode_id, bool over_record = false);
bool mods_pending(const std::filesystem::path& data_root, std::string_view mode_id);
// A change whose edit failed, having written nothing, takes back the marker
// it put down when no change waited before it.
Status withdraw_mods_pending(const std::filesystem::path& data_root, std::string_view mode_id);
// Removes the marker: as a sync settles (`finish_apply`), and for a change
// that takes back its own (`withdraw_mods_pending`).
Status clear_mods_pending(const std::filesystem::path& data_root, std::string_view mode_id);

// Every path of a lock must be one the sync could have written: safe and in
// its clean form, a kept copy's named as a copy of its own path. A lock
// edited into naming anything else is `InvalidData`.
Status check_clean_path(std::string_view path);
Status check_kept_copy(const LockKeptCopy& kept);
Status check_lock_paths(const ModsLock& lock);

// A corrupt lock that the caller chose to rebuild (the lock is derived data):
// kept as "mods.lock.json.broken" (".broken.2" and so on when taken), and
// left in place until the rebuilt lock's rename replaces it (`link_aside`).
Status set_aside_mods_lock(const std::filesystem::path& data_root, std::string_view mode_id);

// The Modrinth project id in a CDN address: the text after the first
// "/data/" up to the next "/", when it is 1 to 32 ASCII letters and digits.
std::optional<std::string> project_id_from_url(std::string_view url);

// Pack helpers.
void pack_origin_projects(const std::vector<LockFile>& files, std::set<std::string>& out);
void pack_file_project_ids(const std::vector<PackFile>& files, std::set<std::string>& out);
// The index of the cached copy of the lock's pack; none when there is no
// copy, or when the lock's digest is not 40 hex digits (no file is looked for).
Result<std::optional<PackIndex>> cached_pack_index(const std::filesystem::path& data_root, const LockPack& pack);
Result<std::set<std::string>> pack_project_ids(const std::filesystem::path& data_root, std::string_view mode_id);
Result<std::string> pack_display_name(const std::filesystem::path& data_root, const LockPack& pack);

// The projects a mode has: those its pack ships (`pack_project_ids`) and
// those "mods.json" lists, enabled or not; read in that order.
struct ModeProjects {
    std::set<std::string> pack;
    std::set<std::string> listed;
};
Result<ModeProjects> mode_projects(const std::filesystem::path& data_root, std::string_view mode_id);

// "mods/<stem><suffix>" for a player mod's file name, the stem being the
// name without its trailing ".jar"s. A name holding "/" or "\" is `Mods`
// "unsafe mod filename: {}"; the path must also pass `check_modpack_path`.
Result<std::string> player_mod_entry(std::string_view file_name, std::string_view suffix);

}  // namespace corv::mods

namespace corv::json {

// Also read as a one-key object naming the origin with the value null (`UnitVariantCodec`).
template <>
struct EnumTags<mods::FileOrigin> {
    static constexpr std::array tags = {std::pair{std::string_view("pack"), mods::FileOrigin::Pack},
                                        std::pair{std::string_view("player"), mods::FileOrigin::Player},
                                        std::pair{std::string_view("studio"), mods::FileOrigin::Studio}};
};

template <>
struct Record<mods::PlayerMod> {
    static constexpr std::string_view name = "PlayerMod";
    static constexpr auto fields = std::make_tuple(
        required("project", &mods::PlayerMod::project), required("slug", &mods::PlayerMod::slug),
        defaulted("name", &mods::PlayerMod::name), defaulted("description", &mods::PlayerMod::description),
        optional("iconUrl", &mods::PlayerMod::iconUrl), required("version", &mods::PlayerMod::version),
        required("enabled", &mods::PlayerMod::enabled), required("explicit", &mods::PlayerMod::explicit_),
        defaulted("requiredBy", &mods::PlayerMod::requiredBy),
        defaulted("metadataChecked", &mods::PlayerMod::metadataChecked));
};

template <>
struct Record<mods::PlayerMods> {
    static constexpr std::string_view name = "PlayerMods";
    static constexpr auto fields =
        std::make_tuple(required("schema", &mods::PlayerMods::schema), defaulted("mods", &mods::PlayerMods::mods));
};

template <>
struct Record<mods::LockLoader> {
    static constexpr std::string_view name = "LockLoader";
    static constexpr auto fields =
        std::make_tuple(required("kind", &mods::LockLoader::kind), required("version", &mods::LockLoader::version));
};

template <>
struct Record<mods::LockPack> {
    static constexpr std::string_view name = "LockPack";
    static constexpr auto fields = std::make_tuple(
        required("project", &mods::LockPack::project), required("versionId", &mods::LockPack::versionId),
        required("versionNumber", &mods::LockPack::versionNumber), required("mrpackSha1", &mods::LockPack::mrpackSha1),
        defaulted("name", &mods::LockPack::name));
};

template <>
struct Record<mods::LockFile> {
    static constexpr std::string_view name = "LockFile";
    static constexpr auto fields = std::make_tuple(
        required("path", &mods::LockFile::path), required("sha1", &mods::LockFile::sha1),
        required("size", &mods::LockFile::size), optional("url", &mods::LockFile::url),
        required<UnitVariantCodec<mods::FileOrigin>>("origin", &mods::LockFile::origin), optional("project", &mods::LockFile::project),
        optional("version", &mods::LockFile::version), defaulted("stale", &mods::LockFile::stale));
};

template <>
struct Record<mods::LockOverride> {
    static constexpr std::string_view name = "LockOverride";
    static constexpr auto fields =
        std::make_tuple(required("path", &mods::LockOverride::path), required("sha1", &mods::LockOverride::sha1));
};

template <>
struct Record<mods::LockKeptCopy> {
    static constexpr std::string_view name = "LockKeptCopy";
    static constexpr auto fields =
        std::make_tuple(required("path", &mods::LockKeptCopy::path), required("copy", &mods::LockKeptCopy::copy),
                        required("sha1", &mods::LockKeptCopy::sha1));
};

template <>
struct Record<mods::ModsLock> {
    static constexpr std::string_view name = "ModsLock";
    static constexpr auto fields = std::make_tuple(
        required("schema", &mods::ModsLock::schema), required("minecraft", &mods::ModsLock::minecraft),
        required("loader", &mods::ModsLock::loader), optional("pack", &mods::ModsLock::pack),
        defaulted("files", &mods::ModsLock::files), defaulted("unresolved", &mods::ModsLock::unresolved),
        optional("overrides", &mods::ModsLock::overrides), defaulted("keptCopies", &mods::ModsLock::keptCopies));
};

}  // namespace corv::json
