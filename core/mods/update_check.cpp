#include "core/mods/update_check.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/mods/modpack.hpp"

namespace corv::mods {
namespace fs = std::filesystem;

namespace {

// The files the new lock names that are neither present nor movable: fetched
// into the staging folder, each under "file-<n>", and put in place.
Status plan_fetches(OpenFolders& instance, const std::vector<LockFile>& entries, const FilePlan& plan,
                    const Owned& owned, const PresentFiles& present, CheckedUpdate& out) {
    // Each path's first entry, as a search from the front finds it.
    std::map<std::string_view, const LockFile*> by_path;
    for (const auto& e : entries) by_path.emplace(e.path, &e);
    auto here_at = [&](const std::string& path) -> std::optional<std::string> {
        auto found = present.find(path);
        if (found == present.end()) return std::nullopt;
        return found->second;
    };
    for (const auto& path : plan.to_fetch) {
        auto found = by_path.find(path);
        if (found == by_path.end() || !found->second->url)
            return CoreError::mods(fmt::format("{} is missing and its source is not known; repair the instance", path));
        CORV_TRY(check_place(instance, path));
        const LockFile& entry = *found->second;
        out.changes.placements.push_back(JournalPlacement{fmt::format("file-{}", out.fetches.size()), path, entry.sha1,
                                                          owned.replaceable(path, here_at(path)),
                                                          owned.tracked(path).has_value()});
        out.fetches.push_back(entry);
    }
    for (const auto& [from, to] : plan.to_move) {
        if (!by_path.contains(to))
            return CoreError::mods(fmt::format("{} is missing and its source is not known; repair the instance", to));
        CORV_TRY(check_place(instance, from));
        CORV_TRY(check_place(instance, to));
        out.changes.moves.push_back(JournalMove{from, to, present.at(from), owned.replaceable(to, here_at(to)),
                                                owned.tracked(to).has_value()});
    }
    // A tracked file the player changed is kept aside rather than removed:
    // the game never loads two copies of a mod the player modified. The
    // player's bytes at a path only an unfinished update named were never
    // the launcher's: their own file, left as it is.
    for (const auto& path : plan.to_remove) {
        CORV_TRY(check_place(instance, path));
        plan_taking_away(owned, path, present.at(path), out.changes.removals);
    }
    return {};
}

// The pack's overrides, each put over what stands at its path (the player's
// bytes kept aside first, by the apply) and named by the new lock with its
// digest; and those of the last lock that the pack no longer ships and no
// entry names, taken away.
Status plan_overrides(OpenFolders& instance, const fs::path& mrpack, const std::vector<LockFile>& entries,
                      const std::optional<ModsLock>& old, const Owned& owned, CheckedUpdate& out) {
    auto shipped = check_mrpack_overrides(mrpack);
    if (!shipped) return std::move(shipped).error();
    for (auto& [path, sha1] : *shipped) {
        CORV_TRY(check_place(instance, path));
        auto here = sha1_inside(instance, path);
        if (!here) return std::move(here).error();
        out.changes.placements.push_back(JournalPlacement{fmt::format("{}/{}", kStagedOverrides, path), path, sha1,
                                                          owned.replaceable(path, *here),
                                                          owned.tracked(path).has_value()});
        out.overrides.push_back(LockOverride{path, sha1});
    }
    if (!old || !old->overrides) return {};
    std::set<std::string_view> kept;
    for (const auto& [path, sha1] : *shipped) kept.insert(path);
    for (const auto& e : entries) kept.insert(e.path);
    for (const auto& o : *old->overrides) {
        if (kept.contains(o.path)) continue;
        CORV_TRY(check_place(instance, o.path));
        auto digest = sha1_inside(instance, o.path);
        if (!digest) return std::move(digest).error();
        if (*digest) plan_taking_away(owned, o.path, **digest, out.changes.removals);
    }
    return {};
}

// The copies earlier syncs kept of the tracked paths the changes touch.
void add_earlier_copies(const Owned& owned, SyncJournal& changes) {
    std::set<std::string_view> seen;
    auto add = [&](const std::string& path, bool tracked) {
        if (!tracked || !seen.insert(path).second) return;
        if (const LockKeptCopy* kept = owned.kept_copy(path)) changes.earlierCopies.push_back(*kept);
    };
    for (const auto& m : changes.moves) add(m.to, m.tracked);
    for (const auto& r : changes.removals) add(r.path, r.tracked);
    for (const auto& p : changes.placements) add(p.path, p.tracked);
}

}  // namespace

Result<CheckedUpdate> check_update(const fs::path& instance, const std::vector<LockFile>& entries,
                                   const std::optional<ModsLock>& old, const Owned& owned,
                                   const PresentFiles& present, const fs::path* overrides_of) {
    CheckedUpdate out;
    OpenFolders folders(instance);
    const FilePlan plan = plan_file_moves(entries, old ? old->files : std::vector<LockFile>{}, present);
    CORV_TRY(plan_fetches(folders, entries, plan, owned, present, out));
    if (overrides_of) {
        CORV_TRY(plan_overrides(folders, *overrides_of, entries, old, owned, out));
    } else if (old && old->overrides) {
        // The lock never names a file that is not on disk: one the player
        // took away is no longer the pack's to track.
        for (const auto& o : *old->overrides) {
            auto kind = entry_kind_inside(folders, o.path);
            if (!kind) return std::move(kind).error();
            if (*kind == EntryKind::File) out.overrides.push_back(o);
        }
    }
    add_earlier_copies(owned, out.changes);
    return out;
}

Result<SyncJournal> make_journal(const fs::path& instance, const CheckedUpdate& checked, ModsLock lock,
                                 const Owned& owned) {
    auto kept = check_apply_room(instance, checked.changes);
    if (!kept) return std::move(kept).error();
    record_kept_copies(lock, owned, std::move(*kept));
    SyncJournal journal = checked.changes;
    journal.lock = std::move(lock);
    return journal;
}

}  // namespace corv::mods
