// The first step of a pack update: the whole update checked against the
// instance folder as it stands, changing nothing, and every change the apply
// will make decided (sync.hpp runs the steps, update_stage.hpp stages what
// this plans, journal.hpp applies it).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/mods/files.hpp"
#include "core/mods/journal.hpp"
#include "core/mods/reconcile.hpp"
#include "core/result.hpp"

namespace corv::mods {

// Where the extracted overrides lie in the staging folder.
inline constexpr std::string_view kStagedOverrides = "overrides";

struct CheckedUpdate {
    // The changes of the journal (no lock): the present files moved, the
    // files taken away (those the new lock drops, and the overrides a new
    // pack version no longer ships), the staged files put in place (first
    // the fetched ones, "file-<n>" for the nth of `fetches`, then the
    // overrides, under "overrides/"), and the copies earlier syncs kept of
    // the paths they touch.
    SyncJournal changes;
    // The new lock's entries fetched into the staging folder.
    std::vector<LockFile> fetches;
    // The new lock's overrides: the pack's, when this update places them;
    // else the last lock's that the instance still holds.
    std::vector<LockOverride> overrides;

    bool changes_nothing() const {
        return changes.moves.empty() && changes.removals.empty() && changes.placements.empty();
    }
};

// The update checked whole against the folder as it stands, changing
// nothing. Where it removes a file whose bytes the launcher did not write
// (`Owned`), they are kept aside; where it places a file, the apply keeps
// aside whatever stands there then that it may not replace. No path the
// update writes or removes may lie through a link, nor a folder or a link
// stand where a file goes. `overrides_of`: the pack file whose overrides the
// update places, checked whole too (none: the last lock's overrides stay).
// Blocking.
Result<CheckedUpdate> check_update(const std::filesystem::path& instance, const std::vector<LockFile>& entries,
                                   const std::optional<ModsLock>& old, const Owned& owned,
                                   const PresentFiles& present, const std::filesystem::path* overrides_of);

// The journal of a checked update, made here alone: its changes, and the
// lock they lead to, which records the copies the apply will keep of the
// files it tracks (found by the room check before the journal,
// `check_apply_room`) and, for the others of its paths, those earlier syncs
// kept. A refusal of the room check comes before any change. Blocking.
Result<SyncJournal> make_journal(const std::filesystem::path& instance, const CheckedUpdate& checked, ModsLock lock,
                                 const Owned& owned);

}  // namespace corv::mods
