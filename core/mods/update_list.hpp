// The steps of a pack update between the pack and the check: the new lock's
// files listed, what lies at their paths hashed, and the pinned Fabric
// loader installed beside them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mods/files.hpp"
#include "core/mods/modpack.hpp"
#include "core/mods/reconcile.hpp"
#include "core/mods/context.hpp"
#include "core/modes/mode.hpp"
#include "core/net/batch.hpp"
#include "core/net/progress.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

// The new lock's files: the pack's, the client mod's, the player's; with the
// SHA-512 the index names for each pack path.
struct NewFiles {
    std::vector<LockFile> entries;
    std::vector<std::string> unresolved;
    std::map<std::string, std::string> pack_sha512;
};

// The new files, and what already lies at their paths and at the old lock's;
// with the loader's files (`install_loader`).
struct Listed {
    NewFiles files;
    PresentFiles present;
    Fetched loader;
};

// Two steps that depend on each other only through their order: the pinned
// loader's install (profile and libraries in the shared folders) and the
// listing of the new files with the hashing of what lies in the instance,
// which writes nothing. They run side by side, and their outcomes are taken
// in the steps' order: a failed install is the error whatever the listing
// gave (the listing is stopped then), and a failed listing never stops the
// install, so the shared folders end up as they would one step after the
// other.
Task<Result<Listed>> install_loader_beside_listing(ModsContext ctx, modes::GameMode mode, std::string loader,
                                                   ProgressSink progress, std::shared_ptr<const PackIndex> index,
                                                   std::optional<ModsLock> previous, std::filesystem::path instance);

}  // namespace corv::mods
