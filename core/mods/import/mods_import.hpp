// Bringing mods over from other launchers' game folders and the other
// modes' instances: each jar is identified on Modrinth by its SHA-1 and
// sorted into mods the mode can install, mods Modrinth knows without a
// version for the mode (which may be copied as they are) and unknown files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/mods/api/browse.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/packs/game_dirs.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

// One mods folder to look at.
struct ImportCandidate {
    std::string launcher;
    std::string instance;  // empty when the game folder has no profile
    std::filesystem::path mods_dir;
};

struct ManualMod {
    std::string project;
    std::string slug;
    std::string title;
    std::optional<std::string> iconUrl;
    std::string fileName;
    std::string versionNumber;  // of the version proposed for the mode
    HitState state = HitState::Installable;
};

struct IncompatibleMod {
    std::string project;
    std::string title;
    std::optional<std::string> iconUrl;
    std::string fileName;
    std::string versionNumber;  // of the version the jar itself belongs to
};

struct ModsImportSource {
    std::string launcher;
    std::string instance;
    std::string path;
    std::vector<ManualMod> mods;
    std::vector<IncompatibleMod> incompatible;
    std::uint64_t skipped = 0;
};

// Ends in ".jar" or ".jar.disabled", case-sensitive.
bool is_mod_file_name(std::string_view name);

// The other launchers' mods folders in scan order, then those of the other
// modes' instances in name order ("Corvath", the folder name). A folder
// whose path is not UTF-8 is left out and logged.
std::vector<ImportCandidate> list_import_instances(const packs::BaseDirs& bases, const std::filesystem::path& data_root,
                                                   std::string_view current_mode);

// The names of the regular files (links followed) with a mod file name,
// sorted by their bytes; names that are not UTF-8 are left out and logged.
std::vector<std::string> scan_mod_files(const std::filesystem::path& mods_dir);

// Every candidate's jars sorted by the two Modrinth look-ups (run at the
// same time) and one metadata request; a project is listed once, at its
// first jar. The mode's pack and player mods decide each mod's state.
Task<Result<std::vector<ModsImportSource>>> mods_import_sources(modrinth::ModrinthClient client,
                                                                std::filesystem::path data_root, std::string mode_id,
                                                                std::string game_version);

// What a forced import did: the jars copied (under their enabled name) and
// the chosen jars passed over because the mode already has that name.
struct CopiedJars {
    std::vector<std::string> copied;
    std::vector<std::string> skipped;
};

// The most a forced import copies in one call, all jars together.
inline constexpr std::uint64_t kForcedImportSizeCap = std::uint64_t{2} << 30;

// Copies chosen jars into the mode's mods folder, always enabled. Each must
// be a mod file in the mods folder of an offered game folder, really (links
// followed) a regular file there, else `InvalidData` naming it; a jar that
// is gone is `Io` "jar not found". Nothing in the instance is reached
// through a link; the first failure stops, earlier copies stay.
Result<CopiedJars> copy_mod_jars(const std::filesystem::path& data_root, std::string_view mode_id,
                                 const std::vector<std::filesystem::path>& paths);

}  // namespace corv::mods

template <>
struct corv::json::Record<corv::mods::ManualMod> {
    using M = corv::mods::ManualMod;
    static constexpr std::string_view name = "ManualMod";
    static constexpr auto fields = std::make_tuple(
        required("project", &M::project), required("slug", &M::slug), required("title", &M::title),
        optional("iconUrl", &M::iconUrl), required("fileName", &M::fileName),
        required("versionNumber", &M::versionNumber), required("state", &M::state));
};

template <>
struct corv::json::Record<corv::mods::IncompatibleMod> {
    using M = corv::mods::IncompatibleMod;
    static constexpr std::string_view name = "IncompatibleMod";
    static constexpr auto fields = std::make_tuple(required("project", &M::project), required("title", &M::title),
                                                   optional("iconUrl", &M::iconUrl), required("fileName", &M::fileName),
                                                   required("versionNumber", &M::versionNumber));
};

template <>
struct corv::json::Record<corv::mods::ModsImportSource> {
    using M = corv::mods::ModsImportSource;
    static constexpr std::string_view name = "ModsImportSource";
    static constexpr auto fields = std::make_tuple(
        required("launcher", &M::launcher), required("instance", &M::instance), required("path", &M::path),
        required("mods", &M::mods), required("incompatible", &M::incompatible), required("skipped", &M::skipped));
};

template <>
struct corv::json::Record<corv::mods::CopiedJars> {
    using M = corv::mods::CopiedJars;
    static constexpr std::string_view name = "CopiedJars";
    static constexpr auto fields = std::make_tuple(required("copied", &M::copied), required("skipped", &M::skipped));
};
