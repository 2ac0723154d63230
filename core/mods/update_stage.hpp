// The second step of a pack update: what the check planned (update_check.hpp)
// fetched and extracted into the instance's staging folder and verified,
// each staged file's placement written into the journal that applies it
// (journal.hpp). A failure leaves the instance as it was.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/mods/files.hpp"
#include "core/mods/journal.hpp"
#include "core/mods/sync.hpp"
#include "core/mods/update_check.hpp"
#include "core/net/progress.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

// The update's new files fetched into the staging folder and the pack's
// overrides extracted there (when `overrides_of`), each verified; their
// placements go into the journal, and the overrides into the lock. The
// staged files whose bytes are on disk already (flushed behind the downloads).
Task<Result<std::vector<std::filesystem::path>>> stage_update(
    const ModsContext& ctx, const ProgressSink& progress, const std::filesystem::path& instance,
    const std::filesystem::path& staging, const CheckedUpdate& checked, ModsLock& lock,
    const std::map<std::string, std::string>& pack_sha512, const std::filesystem::path* overrides_of,
    const Owned& owned, SyncJournal& journal);

// Files an earlier pack version's overrides placed that the new one no
// longer ships: taken away while they hold its bytes, kept aside when the
// player changed them (left alone when only an unfinished update named them).
// Blocking.
void dropped_overrides(const std::filesystem::path& instance, const std::vector<LockOverride>& old,
                       const std::vector<LockOverride>& now, const std::vector<LockFile>& files, const Owned& owned,
                       SyncJournal& journal);

}  // namespace corv::mods
