// The mods sync: one mode's instance brought in line with what the mode
// needs. The network's modpack (its newest release for the mode's game
// version, fetched once into the cache), the Fabric loader that pack pins
// (its launch profile and libraries in the shared folders), the network's
// client mod and the player's own mods become the new list of locked files.
// The update of the instance folder is one transaction (journal.hpp): checked
// whole against the folder and the previous lock, staged aside and verified,
// then applied under a journal. A sync that fails before applying leaves the
// instance, its lock and the pending marker as they were; one killed while
// applying leaves the instance Applying, and the next completes it. A sync
// that cannot complete an instance left Applying fails naming repair.
//
// The sync takes no lock: its callers hold the mode
// (`Launcher::hold_instance`) for the whole of it, so one sync of a mode runs
// at a time, in this process or any other. It only reads "mods.json", whose writers serialise per mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/mods/files.hpp"
#include "core/mods/journal.hpp"
#include "core/modes/mode.hpp"
#include "core/net/batch.hpp"
#include "core/net/download.hpp"
#include "core/net/progress.hpp"
#include "core/net/url_policy.hpp"
#include "core/result.hpp"
#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

// The network's modpack: the Modrinth project id this build follows.
std::string_view pack_project_id();

// Where a sync reads and fetches; built by the caller from the core context
// (`Launcher::mods_context`) with the job's client and install token.
struct ModsContext {
    std::string modrinth_base;     // the API's "/v2" root, no trailing slash
    std::string fabric_meta_base;  // no trailing slash
    Downloader network;            // every request and download; its token cancels the sync
    std::shared_ptr<AsyncSemaphore> modrinth_limiter;
    std::filesystem::path data_root;
    UrlPolicy urls;  // which addresses named in downloaded documents are followed
    std::string pack_project = std::string(pack_project_id());
};

struct SyncOptions {
    // Repair: a lock or journal that does not read is set aside as
    // "mods.lock.json.broken" or "mods.journal.json.broken" once the rebuild
    // applies, and files without a known source that are gone or changed are
    // dropped from the lock instead of ending the sync.
    bool rebuild = false;
};

struct SyncOutcome {
    std::string loader_version;  // the Fabric loader the pack pins; its profile is saved under it
    std::string pack_name;
    LockPack locked_pack;
    std::uint64_t file_count = 0;  // entries of the new lock
    Fetched loader_files;          // the loader's profile and libraries (`install_loader`)
};

// Reports stage "mods", "loader" (with the library batch), then "mods" again
// (with the mods batch).
Task<Result<SyncOutcome>> sync_mods(ModsContext context, modes::GameMode mode, ProgressSink progress,
                                    SyncOptions options = {});

}  // namespace corv::mods
