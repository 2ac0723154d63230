#include "core/mods/update_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/mods/modpack.hpp"

namespace corv::mods {
namespace fs = std::filesystem;

// What the launcher may replace at `path`, where `here` stands now: those
// bytes when it wrote them, else what the last lock vouches for there.
std::optional<std::string> replaceable(const Owned& owned, std::string_view path,
                                       const std::optional<std::string>& here) {
    if (here && owned.wrote(path, *here)) return here;
    return owned.tracked(path);
}

// The update checked whole against the folder as it stands, changing
// nothing. A file standing where the update removes, whose bytes the
// launcher did not write (`Owned`), is set aside first; where it places a
// file, the apply keeps aside whatever stands there then that it may not
// replace. No path the update writes or removes may lie through a link, nor
// a folder or a link stand where a file goes.
Result<CheckedUpdate> check_update(const fs::path& instance, const std::vector<LockFile>& entries,
                                   const std::optional<ModsLock>& old, const Owned& owned,
                                   const PresentFiles& present, const fs::path* overrides_of) {
    CheckedUpdate out{plan_file_moves(entries, old ? old->files : std::vector<LockFile>{}, present), {}, {}, {}, {}};
    const FilePlan& plan = out.plan;
    if (overrides_of) CORV_TRY(check_mrpack_overrides(*overrides_of));

    // Each path's first entry, as a search from the front finds it.
    std::map<std::string_view, const LockFile*> by_path;
    for (const auto& e : entries) by_path.emplace(e.path, &e);
    std::vector<std::string_view> placed(plan.to_fetch.begin(), plan.to_fetch.end());
    for (const auto& move : plan.to_move) placed.push_back(move.second);
    for (auto path : placed) {
        auto found = by_path.find(path);
        const LockFile* entry = found == by_path.end() ? nullptr : found->second;
        if (!entry || (!entry->url && std::find(plan.to_fetch.begin(), plan.to_fetch.end(), path) != plan.to_fetch.end()))
            return CoreError::mods(fmt::format("{} is missing and its source is not known; repair the instance", path));
        CORV_TRY(check_place(instance, path));
        std::optional<std::string> here;
        if (auto found = present.find(std::string(path)); found != present.end()) here = found->second;
        if (auto digest = replaceable(owned, path, here)) out.replaces.emplace(path, std::move(*digest));
    }
    for (const auto& [from, to] : plan.to_move) {
        CORV_TRY(check_place(instance, from));
        std::optional<std::string> replaces;
        if (auto found = out.replaces.find(to); found != out.replaces.end()) replaces = found->second;
        out.moves.push_back(JournalMove{from, to, present.at(from), std::move(replaces)});
    }
    // A tracked file the player changed is kept aside rather than removed:
    // the game never loads two copies of a mod the player modified. The
    // player's bytes at a path only an unfinished update named were never
    // the launcher's: their own file, left as it is.
    for (const auto& path : plan.to_remove) {
        CORV_TRY(check_place(instance, path));
        plan_taking_away(owned, path, present.at(path), out.removals, out.set_aside);
    }
    return out;
}


}  // namespace corv::mods
