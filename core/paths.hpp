// The data folder and the relative path of everything the launcher keeps
// inside it. Those paths are only built here: no other module joins a name of
// the data folder's layout on its own. What the game itself keeps in a game
// folder ("options.txt", "mods", "resourcepacks", "shaderpacks", and the
// "natives" made at launch) is the game's layout, the same in a mode's folder
// (`instance_dir`) as in another launcher's: the code that handles it names
// it, and only a mode's "mods" folder has a builder here. Paths outside the
// data folder (other launchers' folders, the shell's own) are not built here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corv {

using std::filesystem::path;

// `CorvLauncher` under the user's data directory (`xdg_base_dir(data)`).
// Creates nothing.
std::optional<path> data_dir();

// The home folder: $HOME when set and not empty, else the user database
// entry. A relative value is no home (none): the launcher never removes or
// writes below a folder that would depend on the working directory.
std::optional<path> home_dir();

// The user's base folders, each by one rule: the variable ($XDG_DATA_HOME,
// $XDG_CONFIG_HOME, $XDG_CACHE_HOME) when it is absolute, else the home
// folder joined with .local/share, .config or .cache, else none. A relative
// or empty variable counts as unset.
enum class XdgBase { data, config, cache };
std::optional<path> xdg_base_dir(XdgBase base);

inline constexpr std::string_view kDataFolderName = "CorvLauncher";

path config_path(const path& root);            // config.json
path accounts_path(const path& root);          // accounts.json
path secrets_bin_path(const path& root);       // secrets.bin
path secrets_json_path(const path& root);      // secrets.json
path running_game_path(const path& root);      // running.json
// The data folder's identity, which the marks of what it names come from (core/fs/identity_record.hpp).
path data_identity_path(const path& root);     // identity.json

path modes_cache_path(const path& root);       // cache/modes.json
path art_cache_dir(const path& root);          // cache/art
path modrinth_cache_dir(const path& root);     // cache/modrinth
path mrpack_cache_path(const path& root, std::string_view id);  // cache/modrinth/<id>.mrpack
path shared_java_dir(const path& root);        // shared/java
// A Java runtime component comes from downloaded metadata too, with the same
// check and the same stop.
path java_runtime_dir(const path& root, std::string_view component);    // shared/java/<component>
path java_manifest_path(const path& root, std::string_view component);  // shared/java/manifests/<component>.json
path java_builds_dir(const path& root);                                    // shared/java/builds
path java_build_lock_path(const path& root, std::string_view component);  // shared/java/builds/<component>.lock
// The file lock of the games starting on a runtime installed in place (core/java/builds.hpp).
path java_start_lock_path(const path& root, std::string_view component);  // shared/java/builds/<component>.start.lock
path shared_assets_dir(const path& root);      // shared/assets
path shared_versions_dir(const path& root);    // shared/versions
path shared_libraries_dir(const path& root);   // shared/libraries
path shared_options_path(const path& root);    // shared/options.txt
// The game files shared by every mode. A version id or a log configuration id
// comes from downloaded metadata and becomes one path component: callers
// refuse one that is not a plain name (`check_plain_name`) before building the
// path, and these builders stop the program rather than build a path with it.
path version_json_path(const path& root, std::string_view version_id);  // shared/versions/<id>/<id>.json
path client_jar_path(const path& root, std::string_view version_id);    // shared/versions/<id>/<id>.jar
// A version's next folder while its switch is under way (core/install/version_switch.hpp).
path version_next_dir(const path& root, std::string_view version_id);   // shared/versions/<id>.next
// Its name alone, and the version id a name of that form stands for (none
// for another name).
std::string version_next_name(std::string_view version_id);                    // <id>.next
std::optional<std::string_view> version_of_next_name(std::string_view name);
// The file lock of a version's games and of its switch (core/install/version_hold.hpp).
path version_lock_path(const path& root, std::string_view version_id);  // shared/versions/<id>.lock
path log_configs_dir(const path& root);                                   // shared/versions/log-configs
path log_config_path(const path& root, std::string_view log_id);        // shared/versions/log-configs/<id>
path asset_indexes_dir(const path& root);                                 // shared/assets/indexes
path asset_objects_dir(const path& root);                                 // shared/assets/objects
path instances_dir(const path& root);                                  // instances
path instance_dir(const path& root, std::string_view mode_id);        // instances/<mode id>
path instance_record_path(const path& root, std::string_view mode_id);  // instances/<mode id>/instance.json
path instance_mods_dir(const path& root, std::string_view mode_id);   // instances/<mode id>/mods
path player_mods_path(const path& root, std::string_view mode_id);    // instances/<mode id>/mods.json
path mods_lock_path(const path& root, std::string_view mode_id);      // instances/<mode id>/mods.lock.json
path mods_pending_path(const path& root, std::string_view mode_id);   // instances/<mode id>/mods.pending
path mods_journal_path(const path& root, std::string_view mode_id);   // instances/<mode id>/mods.journal.json
// Where a mods sync stages the files of an update before it applies them.
path sync_staging_dir(const path& root, std::string_view mode_id);    // instances/<mode id>/mods.staging
// The file locks of a mode, outside its instance (core/launcher/instance_hold.hpp).
// A mode id holds no '.', so the names of one mode never meet another's.
path locks_dir(const path& root);                                    // locks
path mode_lock_path(const path& root, std::string_view mode_id);     // locks/<mode id>.lock
path game_lock_path(const path& root, std::string_view mode_id);     // locks/<mode id>.game.lock
path watch_lock_path(const path& root, std::string_view mode_id);    // locks/<mode id>.watch.lock

}  // namespace corv

#include "core/result.hpp"

namespace corv {
// Creates the data folder (owner-only, 0700) and its missing ancestors. A
// start makes it with its identity: `create_data_folder`
// (core/fs/identity_file.hpp).
Status create_data_dir(const path& root);

// Whether a name can stand as one path component without leaving the folder
// it is joined to or meaning something else to the file system: not empty,
// not "." or "..", and free of "/", "\\", NUL and other control characters.
bool is_plain_name(std::string_view name);

// `InvalidData` naming `what` and the refused name, unless `is_plain_name`.
Status check_plain_name(std::string_view what, std::string_view name);

// shared/assets/indexes/<id>.json; an id that is not a plain name is
// refused with `InvalidData`.
Result<path> asset_index_path(const path& root, std::string_view index_id);

// shared/assets/objects/<index sha1>.complete: the proof that every object
// the asset index with that SHA-1 names is in this objects folder. It lies
// with the objects, one per index digest, so an objects folder shared by
// several data folders vouches for what each of them installed, and one of
// a data folder's own never counts on an indexes folder shared with
// another. The SHA-1 (lower-cased in the name) must be 40 hex digits, or
// `InvalidData`.
Result<path> asset_objects_marker_path(const path& root, std::string_view index_sha1);

// shared/libraries/<relative>, the relative path "/"-separated as a library's
// metadata gives it. Refused with `InvalidData` unless every component is a
// plain name, so the jar can only land inside the libraries folder.
Result<path> library_file_path(const path& root, std::string_view relative);
}  // namespace corv
