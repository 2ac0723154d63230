// What the mods screen shows of a mode: its game version, the Fabric loader
// and the modpack of the last sync, the player's mods with their state, the
// entries of the mods folder that nothing accounts for, and whether changes
// wait for the next launch.
//
// Read in two steps around the metadata fill-in (`metadata.hpp`), which asks
// Modrinth for the display texts of the mods never looked up: the files
// first (`read_overview`), then the reply (`finish_overview`). Every file is
// read on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/mods/api/target.hpp"
#include "core/mods/files.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

struct PackSummary {
    std::string name;
    std::string versionNumber;
    std::uint64_t modCount = 0;
    std::vector<std::string> files;
};

struct ModEntry {
    std::string project;
    std::string slug;
    std::string name;
    std::string description;
    std::optional<std::string> iconUrl;
    std::string version;
    bool enabled = true;
    bool explicit_ = true;
    bool stale = false;
    bool providedByPack = false;
};

struct ModsOverview {
    std::string minecraft;
    std::optional<std::string> loader;
    std::optional<PackSummary> pack;
    std::vector<ModEntry> installed;
    std::vector<std::string> manual;
    bool pending = false;  // changes of the player's wait for a sync
};

// The name shown for a player mod: its name, else its slug when that says
// more than the project id, else the project id.
std::string pick_display_value(const PlayerMod& mod);

// The entries of the mods folder that no locked file accounts for, by byte
// order; the launcher's temporaries are writes under way, not the player's
// (a player's own "x.part" is listed). A folder that cannot be listed has none.
std::vector<std::string> manual_mod_names(const std::filesystem::path& mods_dir,
                                          const std::set<std::string>& locked_paths);

// The overview as the files give it, before the metadata fill-in.
struct OverviewRead {
    ModsOverview view;                    // without `installed`
    std::set<std::string> stale;          // projects whose file may not be the wanted version
    std::set<std::string> pack_projects;  // the projects the pack ships
    std::vector<PlayerMod> mods;          // "mods.json"
};

// The lock, the pack's name and projects, the mods folder and "mods.json",
// in that order; the first failure ends it.
Task<Result<OverviewRead>> read_overview(ModsTarget target);

// The reply: the mods of `read` as entries.
ModsOverview finish_overview(OverviewRead read);

}  // namespace corv::mods

namespace corv::json {

template <>
struct Record<mods::PackSummary> {
    using T = mods::PackSummary;
    static constexpr std::string_view name = "PackSummary";
    static constexpr auto fields = std::make_tuple(required("name", &T::name), required("versionNumber", &T::versionNumber),
                                                   required("modCount", &T::modCount), required("files", &T::files));
};

template <>
struct Record<mods::ModEntry> {
    using T = mods::ModEntry;
    static constexpr std::string_view name = "ModEntry";
    static constexpr auto fields = std::make_tuple(
        required("project", &T::project), required("slug", &T::slug), required("name", &T::name),
        required("description", &T::description), optional("iconUrl", &T::iconUrl), required("version", &T::version),
        required("enabled", &T::enabled), required("explicit", &T::explicit_), required("stale", &T::stale),
        required("providedByPack", &T::providedByPack));
};

template <>
struct Record<mods::ModsOverview> {
    using T = mods::ModsOverview;
    static constexpr std::string_view name = "ModsOverview";
    static constexpr auto fields = std::make_tuple(required("minecraft", &T::minecraft), optional("loader", &T::loader),
                                                   optional("pack", &T::pack), required("installed", &T::installed),
                                                   required("manual", &T::manual), required("pending", &T::pending));
};

}  // namespace corv::json
