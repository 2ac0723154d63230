// The player's own mods, as each sync turns them into lock entries: each mod
// the pack does not ship is looked up on Modrinth at the version the player
// chose, for the mode's game version and Fabric; when Modrinth cannot be
// reached or the version is gone, the file of the previous lock stays in use
// where there is one.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/mods/files.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

// What looking up one player mod gave.
struct Resolved {
    LockFile entry;  // the primary file of the mod's version
};
struct VersionGone {};  // the mod's version is not among the project's versions for the mode
struct Failed {
    CoreError error;
};
using PlayerModResolution = std::variant<Resolved, VersionGone, Failed>;

// One request; touches no file.
Task<PlayerModResolution> resolve_player_mod(modrinth::ModrinthClient client, PlayerMod mod, std::string minecraft);

struct PlayerEntries {
    std::vector<LockFile> files;          // in the order of `mods.json`
    std::vector<std::string> unresolved;  // projects for which nothing is installed
};

// Mods the pack ships get no entry and cost no request. The others are
// looked up with at most 6 started and not yet taken, and taken in list
// order, so entries, `unresolved` and warnings come out in that order
// whatever the timing. A network failure replays the previous lock's file
// when it has one that is present or can be fetched again; any other
// failure ends the step with its error.
Task<Result<PlayerEntries>> resolve_player_mods(modrinth::ModrinthClient client, std::string minecraft,
                                                std::vector<PlayerMod> mods, std::set<std::string> pack_projects,
                                                std::optional<ModsLock> previous, std::filesystem::path instance);

// The pack's mod files for the mods overview: pack entries under "mods/",
// with that prefix removed (repeatedly), in lock order.
std::vector<std::string> pack_mod_file_names(const std::vector<LockFile>& files);

}  // namespace corv::mods
