// The display metadata of the player's mods (slug, name, description, icon),
// taken from Modrinth's project records. An entry records whether it was
// looked up ("metadataChecked"), so the overview asks only for the others.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/mods/files.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

// One successful metadata request: the projects it asked for and the
// records received, by project id (the first record of an id counts).
struct MetadataAnswer {
    std::set<std::string> asked;
    std::map<std::string, modrinth::ProjectMeta> found;
};

// The projects of the entries never looked up, in list order.
std::vector<std::string> unchecked_projects(const std::vector<PlayerMod>& mods);

// One request for `projects`. None without projects (no request) and when the
// request fails in any way: the failure is dropped, since display texts never
// stop what asked for them.
Task<std::optional<MetadataAnswer>> look_up_metadata(modrinth::ModrinthClient client, std::vector<std::string> projects);

// The project's slug, title, description and icon (null when absent) into
// `mod`, which then counts as looked up.
void take_metadata(PlayerMod& mod, const modrinth::ProjectMeta& meta);

// Every entry not yet looked up whose project the answer asked for takes the
// project's record when the answer holds one, and counts as looked up either
// way: Modrinth answered, and a project it lacks is not asked for again.
void fill_in_metadata(std::vector<PlayerMod>& mods, const MetadataAnswer& answer);

// The same fill-in over "mods.json" as it is now, then written back whole; on
// the blocking pool. The caller holds the mode's instance lock, so no change
// is saved between the read and the write.
Task<Status> save_metadata(std::filesystem::path data_root, std::string mode_id, const MetadataAnswer& answer);

}  // namespace corv::mods
