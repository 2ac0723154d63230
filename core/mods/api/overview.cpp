#include "core/mods/api/overview.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/temp_name.hpp"
#include "core/mods/journal.hpp"
#include "core/mods/player_resolution.hpp"
#include "core/paths.hpp"

namespace corv::mods {

namespace fs = std::filesystem;

std::string pick_display_value(const PlayerMod& mod) {
    if (!mod.name.empty()) return mod.name;
    if (!mod.slug.empty() && mod.slug != mod.project) return mod.slug;
    return mod.project;
}

std::vector<std::string> manual_mod_names(const fs::path& mods_dir, const std::set<std::string>& locked_paths) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(mods_dir, ec);
    if (ec) return names;
    // Nothing is read from an entry but its name, so no entry can stop the
    // list; a failure to read the folder itself ends it (there is no next
    // entry to go to), keeping the names read so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        // The copies of files kept aside are not loaded by the game.
        if (is_temporary(name) || is_aside_name(name, "player") || locked_paths.count("mods/" + name)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

Task<Result<OverviewRead>> read_overview(ModsTarget target) {
    co_return co_await run_blocking_fs([&]() -> Result<OverviewRead> {
        const fs::path& root = target.data_root;
        auto lock = read_mods_lock(mods_lock_path(root, target.mode_id));
        if (!lock) return std::move(lock).error();

        OverviewRead read;
        read.view.minecraft = target.minecraft;
        std::set<std::string> locked_paths;
        if (*lock) {
            const ModsLock& l = **lock;
            read.view.loader = l.loader.version;
            if (l.pack) {
                PackSummary pack;
                pack.files = pack_mod_file_names(l.files);
                // Jars the pack's overrides placed are the pack's too.
                if (l.overrides)
                    for (const LockOverride& o : *l.overrides)
                        if (o.path.starts_with("mods/") && o.path.find('/', 5) == std::string::npos)
                            pack.files.push_back(o.path.substr(5));
                pack.modCount = pack.files.size();
                auto name = pack_display_name(root, *l.pack);
                if (!name) return std::move(name).error();
                pack.name = std::move(*name);
                pack.versionNumber = l.pack->versionNumber;
                read.view.pack = std::move(pack);
            }
            for (const LockFile& f : l.files) {
                locked_paths.insert(f.path);
                if (f.stale && f.project) read.stale.insert(*f.project);
            }
            if (l.overrides)
                for (const LockOverride& o : *l.overrides) locked_paths.insert(o.path);
            read.stale.insert(l.unresolved.begin(), l.unresolved.end());
        }
        // While an update is applied, the files it places or may have placed
        // are the launcher's, never the player's.
        auto state = read_mods_state(root, target.mode_id);
        if (!state) return std::move(state).error();
        // Pending means changes of the player's that wait. An earlier build's
        // record of its sync stands for an update the player never asked for,
        // which the next launch completes by itself.
        read.view.pending = state->changes_waiting;
        if (state->journal) {
            const SyncJournal& journal = *state->journal;
            for (const JournalPlacement& p : journal.placements) locked_paths.insert(p.path);
            for (const JournalRemoval& r : journal.removals) locked_paths.insert(r.path);
            for (const JournalMove& m : journal.moves) locked_paths.insert(m.to);
        }

        auto pack_projects = pack_project_ids(root, target.mode_id);
        if (!pack_projects) return std::move(pack_projects).error();
        read.pack_projects = std::move(*pack_projects);
        read.view.manual = manual_mod_names(instance_mods_dir(root, target.mode_id), locked_paths);

        auto player = load_player_mods(root, target.mode_id);
        if (!player) return std::move(player).error();
        read.mods = std::move(player->mods);
        return read;
    });
}

ModsOverview finish_overview(OverviewRead read) {
    ModsOverview view = std::move(read.view);
    for (const PlayerMod& m : read.mods)
        view.installed.push_back(ModEntry{m.project, m.slug, pick_display_value(m), m.description, m.iconUrl, m.version,
                                          m.enabled, m.explicit_, read.stale.count(m.project) > 0,
                                          read.pack_projects.count(m.project) > 0});
    return view;
}

}  // namespace corv::mods
