/*
 * Turns a root folder and an id into the places the launcher reads and writes, by joining fixed
 * names; apart from the environment and user lookup behind `data_dir` and the folder creation in
 * `create_data_dir`, nothing here touches the system. Names from downloaded metadata meet
 * `is_plain_name` in two ways: builders that return a bare path stop the program on a bad one,
 * while those that return a Result hand the refusal back. Callers of the first kind must therefore
 * check beforehand.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"

namespace corv {

std::optional<path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) {
        // A relative $HOME ends the search here: with HOME=work the answer is none, even when the
        // user database holds an absolute folder. Only an unset or empty variable goes on to the
        // database.
        if (*h == '/') return path(h);
        return std::nullopt;
    }
    // sysconf gives -1 when the system names no limit, so a fixed size stands in for it.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    // A user without an entry also returns 0 and leaves `found` null, so both are tested. `pw_dir`
    // points into `buf`; the returned path takes its own copy before the buffer goes.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir == '/')
        return path(found->pw_dir);
    return std::nullopt;
}

std::optional<path> xdg_base_dir(XdgBase base) {
    struct Rule {
        const char* variable;
        const char* below_home;
    };
    // Indexed by the value of `XdgBase`, so the rows must keep the order of the enumerators:
    // `cache` is 2 and picks $XDG_CACHE_HOME. A new enumerator needs its row at the same position.
    static constexpr Rule kRules[] = {
        {"XDG_DATA_HOME", ".local/share"},
        {"XDG_CONFIG_HOME", ".config"},
        {"XDG_CACHE_HOME", ".cache"},
    };
    const Rule& rule = kRules[static_cast<int>(base)];
    // The first character of an empty value is the terminating NUL, so this one test turns away
    // empty and relative values alike. An absolute value is enough by itself; the home folder is
    // looked up only without one.
    if (const char* v = std::getenv(rule.variable); v && *v == '/') return path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / rule.below_home;
}

std::optional<path> data_dir() {
    auto base = xdg_base_dir(XdgBase::data);
    if (!base) return std::nullopt;
    return *base / kDataFolderName;
}

path config_path(const path& root) { return root / "config.json"; }
path accounts_path(const path& root) { return root / "accounts.json"; }
path secrets_bin_path(const path& root) { return root / "secrets.bin"; }
path secrets_json_path(const path& root) { return root / "secrets.json"; }
path running_game_path(const path& root) { return root / "running.json"; }
path data_identity_path(const path& root) { return root / "identity.json"; }

path modes_cache_path(const path& root) { return root / "cache" / "modes.json"; }
path art_cache_dir(const path& root) { return root / "cache" / "art"; }
path modrinth_cache_dir(const path& root) { return root / "cache" / "modrinth"; }
path mrpack_cache_path(const path& root, std::string_view id) {
    return modrinth_cache_dir(root) / (std::string(id) + ".mrpack");
}
path shared_java_dir(const path& root) { return root / "shared" / "java"; }
path shared_assets_dir(const path& root) { return root / "shared" / "assets"; }
path shared_versions_dir(const path& root) { return root / "shared" / "versions"; }
path shared_libraries_dir(const path& root) { return root / "shared" / "libraries"; }
path shared_options_path(const path& root) { return root / "shared" / "options.txt"; }
namespace {

// What a version's next folder's name adds to the version id.
constexpr std::string_view kVersionNextSuffix = ".next";

// The callers check these names against downloaded metadata first; one that
// gets here unchecked is a bug that must not turn into a write outside the
// data folder, in any build.
void require_plain_name(std::string_view what, std::string_view name) {
    if (is_plain_name(name)) return;
    fatal(fmt::format("corv: {} used as a path without its check: {}", what, debug_quoted(name)));
}

}  // namespace

path version_json_path(const path& root, std::string_view version_id) {
    require_plain_name("version id", version_id);
    // The extension is appended to the id as text because ids contain dots: for "1.20.1",
    // `replace_extension` would take the last ".1" for an extension and give "1.20.json".
    return shared_versions_dir(root) / path(version_id) / (std::string(version_id) + ".json");
}
path client_jar_path(const path& root, std::string_view version_id) {
    require_plain_name("version id", version_id);
    return shared_versions_dir(root) / path(version_id) / (std::string(version_id) + ".jar");
}
path version_next_dir(const path& root, std::string_view version_id) {
    require_plain_name("version id", version_id);
    // A sibling of the version's own folder, so "1.20.1" and "1.20.1.next" lie side by side under
    // one parent.
    return shared_versions_dir(root) / version_next_name(version_id);
}
std::string version_next_name(std::string_view version_id) {
    require_plain_name("version id", version_id);
    return std::string(version_id).append(kVersionNextSuffix);
}
// Undoes `version_next_name`: "1.20.1.next" gives "1.20.1". Only the suffix is looked at, so
// ".next" alone gives an empty id rather than none. The result is a view into `name` and lives no
// longer than the text behind it.
std::optional<std::string_view> version_of_next_name(std::string_view name) {
    if (!name.ends_with(kVersionNextSuffix)) return std::nullopt;
    return name.substr(0, name.size() - kVersionNextSuffix.size());
}
path version_lock_path(const path& root, std::string_view version_id) {
    require_plain_name("version id", version_id);
    // Lies beside the version's folder, not in it, so replacing or removing that folder leaves the
    // lock file where it is.
    return shared_versions_dir(root) / (std::string(version_id) + ".lock");
}
path log_configs_dir(const path& root) { return shared_versions_dir(root) / "log-configs"; }
path log_config_path(const path& root, std::string_view log_id) {
    require_plain_name("log configuration id", log_id);
    // The id is the whole file name; no extension is added.
    return log_configs_dir(root) / path(log_id);
}
path asset_indexes_dir(const path& root) { return shared_assets_dir(root) / "indexes"; }
path asset_objects_dir(const path& root) { return shared_assets_dir(root) / "objects"; }
path java_runtime_dir(const path& root, std::string_view component) {
    require_plain_name("java runtime component", component);
    return shared_java_dir(root) / path(component);
}
path java_manifest_path(const path& root, std::string_view component) {
    require_plain_name("java runtime component", component);
    return shared_java_dir(root) / "manifests" / (std::string(component) + ".json");
}
path java_builds_dir(const path& root) { return shared_java_dir(root) / "builds"; }
path java_build_lock_path(const path& root, std::string_view component) {
    require_plain_name("java runtime component", component);
    return java_builds_dir(root) / (std::string(component) + ".lock");
}
path java_start_lock_path(const path& root, std::string_view component) {
    require_plain_name("java runtime component", component);
    return java_builds_dir(root) / (std::string(component) + ".start.lock");
}
path instances_dir(const path& root) { return root / "instances"; }
path instance_dir(const path& root, std::string_view mode_id) { return instances_dir(root) / path(mode_id); }
path instance_record_path(const path& root, std::string_view mode_id) { return instance_dir(root, mode_id) / "instance.json"; }
path instance_mods_dir(const path& root, std::string_view mode_id) { return instance_dir(root, mode_id) / "mods"; }
path player_mods_path(const path& root, std::string_view mode_id) { return instance_dir(root, mode_id) / "mods.json"; }
path mods_lock_path(const path& root, std::string_view mode_id) { return instance_dir(root, mode_id) / "mods.lock.json"; }
path mods_pending_path(const path& root, std::string_view mode_id) { return instance_dir(root, mode_id) / "mods.pending"; }
path mods_journal_path(const path& root, std::string_view mode_id) {
    return instance_dir(root, mode_id) / "mods.journal.json";
}
path sync_staging_dir(const path& root, std::string_view mode_id) { return instance_dir(root, mode_id) / "mods.staging"; }
path locks_dir(const path& root) { return root / "locks"; }
// Kept out of `instance_dir`, so a lock file outlasts the removal of the instance folder it
// guards.
path mode_lock_path(const path& root, std::string_view mode_id) {
    return locks_dir(root) / (std::string(mode_id) + ".lock");
}
path game_lock_path(const path& root, std::string_view mode_id) {
    return locks_dir(root) / (std::string(mode_id) + ".game.lock");
}
path watch_lock_path(const path& root, std::string_view mode_id) {
    return locks_dir(root) / (std::string(mode_id) + ".watch.lock");
}

Status create_data_dir(const path& root) {
    std::error_code ec;
    // A bare relative name has an empty parent, which `create_directories` could not create.
    if (root.has_parent_path()) {
        std::filesystem::create_directories(root.parent_path(), ec);
        if (ec) return io_error_at(root.parent_path(), ec);
    }
    // Made with mkdir because `create_directories` takes no mode; the ancestors above get the
    // default permissions. Trying first and reading EEXIST afterwards leaves no gap between a
    // check and the creation, so two starts at once both succeed. A folder that already exists
    // keeps the permissions it has.
    if (::mkdir(root.c_str(), 0700) != 0) {
        if (errno != EEXIST) return io_error_at_errno(root, errno);
        // Something already there must be a folder (a link to one is the user's choice of place).
        struct stat st{};
        // stat follows links, so a link to a folder passes, while a dangling one is reported as
        // missing.
        if (::stat(root.c_str(), &st) != 0) return io_error_at_errno(root, errno);
        if (!S_ISDIR(st.st_mode)) return io_error_at_errno(root, ENOTDIR);
    }
    return {};
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Unsigned, because where plain char is signed the bytes of UTF-8 text above 0x7F would be
    // negative, fall below 0x20 and be refused. Names such as "..." or "a..b" pass; only the exact
    // "." and ".." have a special meaning.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

Status check_plain_name(std::string_view what, std::string_view name) {
    if (is_plain_name(name)) return {};
    return CoreError::invalid_data(fmt::format("{} is not a plain file name: {}", what, debug_quoted(name)));
}

Result<path> asset_index_path(const path& root, std::string_view index_id) {
    CORV_TRY(check_plain_name("asset index id", index_id));
    return asset_indexes_dir(root) / (std::string(index_id) + ".json");
}

Result<path> asset_objects_marker_path(const path& root, std::string_view index_sha1) {
    // Hex digits hold no separator or dot, so this check also makes the text fit to be a file
    // name.
    if (!is_sha1_hex(index_sha1))
        return CoreError::invalid_data(fmt::format("an asset index SHA-1 that is not 40 hex digits: {}", index_sha1));
    std::string name(index_sha1);
    // One digest must lead to one marker whichever case the index was named in, also on file
    // systems that tell case apart.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return asset_objects_dir(root) / (name + ".complete");
}

Result<path> library_file_path(const path& root, std::string_view relative) {
    path out = shared_libraries_dir(root);
    std::string_view rest = relative;
    // Takes one component per turn: "org/lib/a.jar" appends "org", "lib" and "a.jar", then returns
    // at the last, where no slash is left. A leading, doubled or trailing slash yields an empty
    // component and is refused, as is an empty path.
    for (;;) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!is_plain_name(part))
            return CoreError::invalid_data(fmt::format("library path is not a plain relative path: {}", debug_quoted(relative)));
        // Appending an absolute path would replace everything before it, so the check has to come
        // first: a part without a slash can only extend `out`.
        out /= path(part);
        if (slash == std::string_view::npos) return out;
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace corv
