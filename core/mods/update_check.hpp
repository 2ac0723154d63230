// The first step of a pack update: the whole update checked against the
// instance folder as it stands, changing nothing (sync.hpp runs the steps,
// update_stage.hpp stages what this plans, journal.hpp applies it).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mods/files.hpp"
#include "core/mods/journal.hpp"
#include "core/mods/reconcile.hpp"
#include "core/result.hpp"

namespace corv::mods {

struct CheckedUpdate {
    FilePlan plan;
    std::vector<JournalSetAside> set_aside;
    std::vector<JournalMove> moves;
    std::vector<JournalRemoval> removals;
    // What the launcher may replace at each path it places a file at.
    std::map<std::string, std::string, std::less<>> replaces;
};

// What the launcher may replace at `path`, where `here` stands now: those
// bytes when it wrote them, else what the last lock vouches for there.
std::optional<std::string> replaceable(const Owned& owned, std::string_view path,
                                       const std::optional<std::string>& here);

// The update checked whole against the folder as it stands, changing
// nothing. A file standing where the update removes, whose bytes the
// launcher did not write (`Owned`), is set aside first; where it places a
// file, the apply keeps aside whatever stands there then that it may not
// replace. No path the update writes or removes may lie through a link, nor
// a folder or a link stand where a file goes. `overrides_of`: the pack file
// whose overrides the update places, checked whole too. Blocking.
Result<CheckedUpdate> check_update(const std::filesystem::path& instance, const std::vector<LockFile>& entries,
                                   const std::optional<ModsLock>& old, const Owned& owned,
                                   const PresentFiles& present, const std::filesystem::path* overrides_of);

}  // namespace corv::mods
