/*
 * Turns a (loader, game version) pair into a profile name and path, writes and reads the profile
 * kept there, and merges a profile into a version's launch values. Saving and loading build the
 * path from the same id, so a saved profile is found again by its pair alone. Nothing here fetches
 * or holds state between calls; the merge works only on the profile and the launch values it is
 * handed.
 */
#include "core/install/fabric.hpp"

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/install/libraries.hpp"
#include "core/install/maven.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace corv::install {
namespace fs = std::filesystem;

Status check_loader_version(std::string_view loader) {
    bool ok = !loader.empty();
    // Compared byte by byte with fixed ranges, so the locale plays no part and each byte of a
    // non-ASCII character fails. "0.15.7+build.1" passes, "0.15/7" does not.
    for (unsigned char c : loader)
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '+' || c == '_' || c == '-');
    // "." and ".." would pass the characters but name folders.
    if (ok && loader.find_first_not_of('.') != std::string_view::npos) return {};
    return CoreError::invalid_data(fmt::format("Fabric loader version is not a plain version: {}", debug_quoted(loader)));
}

std::string fabric_profile_id(std::string_view loader, std::string_view minecraft) {
    return fmt::format("fabric-loader-{}-{}", loader, minecraft);
}

Result<fs::path> fabric_profile_path(const fs::path& data_root, std::string_view id) {
    // Checked before the id is joined to a path; the game version inside it gets no other check
    // here.
    CORV_TRY(check_plain_name("Fabric profile id", id));
    return version_json_path(data_root, id);
}

// By hand rather than by the record: its fields keep the service's order,
// which positional reading follows, while the file sorts its keys.
std::string fabric_profile_text(const FabricProfile& profile) {
    json::Writer w(true);
    w.begin_object();
    // Members are written by hand in byte order ("id" before "inheritsFrom", as 'd' sorts before
    // 'n'); a new one has to go in at its sorted place.
    json::write_member(w, "arguments", profile.arguments);
    json::write_member(w, "id", profile.id);
    json::write_member(w, "inheritsFrom", profile.inheritsFrom);
    w.key("libraries");
    w.begin_array();
    for (const auto& lib : profile.libraries) {
        w.begin_object();
        json::write_member(w, "name", lib.name);
        json::write_member(w, "sha1", lib.sha1);
        json::write_member(w, "size", lib.size);
        json::write_member(w, "url", lib.url);
        w.end_object();
    }
    w.end_array();
    json::write_member(w, "mainClass", profile.mainClass);
    w.end_object();
    return w.take();
}

Status save_fabric_profile(const fs::path& data_root, std::string_view loader, std::string_view minecraft,
                           const FabricProfile& profile) {
    // The path comes from the pair, while the text keeps `profile.id`: loading accepts the file
    // only if the two are equal.
    auto path = fabric_profile_path(data_root, fabric_profile_id(loader, minecraft));
    if (!path) return std::move(path).error();
    return write_atomic_if_changed(*path, fabric_profile_text(profile), false);
}

std::optional<FabricProfile> load_saved_fabric_profile(const fs::path& data_root, std::string_view minecraft,
                                                       std::string_view loader) {
    if (!check_loader_version(loader)) return std::nullopt;
    const std::string id = fabric_profile_id(loader, minecraft);
    auto path = fabric_profile_path(data_root, id);
    if (!path) return std::nullopt;
    auto bytes = read_file_if_exists(*path);
    // Two layers: a failed read, then a file that does not exist. Both end without a warning.
    if (!bytes || !bytes->has_value()) return std::nullopt;
    auto corrupt = [&](const std::string& error) {
        log::warn("corv_core::install::fabric", "saved Fabric profile is corrupt, ignoring it",
                  {{"path", path_text(*path)}, {"error", error}});
        return std::nullopt;
    };
    auto profile = json::from_text<FabricProfile>(**bytes);
    if (!profile) return corrupt(profile.error().message());
    // Only profiles of this id are ever written here; another one was put in by hand.
    if (profile->id != id) return corrupt(fmt::format("the profile is named {}, not {}", profile->id, id));
    return std::move(*profile);
}

Status merge_fabric_into(VersionJson& version, std::vector<fs::path>& classpath, const FabricProfile& fabric,
                         const fs::path& data_root) {
    // Collected aside, so that a bad coordinate in a later library returns before `version` or
    // `classpath` has changed.
    std::vector<fs::path> jars;
    std::vector<fs::path> folders;
    for (const auto& lib : fabric.libraries) {
        auto relative = maven_path(lib.name);
        if (!relative) return std::move(relative).error();
        auto key = maven_key(lib.name);
        if (!key) return std::move(key).error();
        auto jar = library_file_path(data_root, *relative);
        if (!jar) return std::move(jar).error();
        auto folder = library_file_path(data_root, *key);
        if (!folder) return std::move(folder).error();
        jars.push_back(std::move(*jar));
        folders.push_back(std::move(*folder));
    }
    // With 2 loader libraries and 5 entries, one of them under a loader folder, the result is 2 +
    // 4 = 6 jars. The loader's come first, since Java takes a class from the first classpath entry
    // that has it.
    for (const auto& entry : classpath)
        if (!matches_any_prefix(folders, entry)) jars.push_back(entry);
    classpath = std::move(jars);
    version.id = fabric.id;
    version.mainClass = fabric.mainClass;
    // Appended, not replaced: merging twice into the same `version` would repeat these arguments.
    for (const auto& arg : fabric.arguments.game) version.arguments.game.push_back(Argument{arg});
    for (const auto& arg : fabric.arguments.jvm) version.arguments.jvm.push_back(Argument{arg});
    return {};
}

}  // namespace corv::install
