/*
 * Edits the player's mod list of one mode and tends the marker that says changes wait. An install
 * reads the list, resolves dependencies over the network, turns the result into a plan and saves
 * the merged list in one write; the other edits go through the file helpers. Network answers that
 * an edit depends on come before its write, so a failed one leaves the list as it was. Lambdas
 * given to the blocking pool capture locals by reference, which works because each call is awaited
 * before the coroutine goes on.
 */
#include "core/mods/api/changes.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs/blocking.hpp"
#include "core/mods/api/browse.hpp"
#include "core/mods/api/metadata.hpp"
#include "core/mods/files.hpp"

namespace corv::mods {
namespace {

Task<Status> save_list(const ModsTarget& target, std::vector<PlayerMod> mods) {
    co_return co_await run_blocking_fs(
        [&] { return save_player_mods(target.data_root, target.mode_id, std::move(mods)); });
}

// The listed mod a planned one requires gains it in its `requiredBy`, once.
void link_requirements(std::vector<PlayerMod>& list, const std::vector<RequirementLink>& links) {
    for (const RequirementLink& link : links) {
        // A dependency that is not in the list is skipped. Installing A, which requires the listed
        // B, puts A in B's `requiredBy`; a repeat of that link finds A there and adds nothing.
        auto it = std::find_if(list.begin(), list.end(), [&](const PlayerMod& m) { return m.project == link.dependency; });
        if (it != list.end() && std::find(it->requiredBy.begin(), it->requiredBy.end(), link.dependent) == it->requiredBy.end())
            it->requiredBy.push_back(link.dependent);
    }
}

// The entry of an added project: the project id as its slug until Modrinth
// gives the project's record.
PlayerMod new_entry(const PlannedMod& add, const std::optional<MetadataAnswer>& metadata) {
    PlayerMod m;
    m.project = add.project;
    m.slug = add.project;
    // Only take_metadata sets `metadataChecked` here, so an entry without a record is not marked
    // as looked up.
    if (metadata)
        if (auto it = metadata->found.find(add.project); it != metadata->found.end()) take_metadata(m, it->second);
    m.version = add.version;
    m.enabled = true;
    m.explicit_ = add.explicit_;
    m.requiredBy = add.requiredBy;
    return m;
}

}  // namespace

Task<Result<InstallPlan>> install_mod(ModsTarget target, std::string project) {
    struct Listed {
        std::vector<PlayerMod> mods;
        std::set<std::string> pack;
    };
    auto listed = co_await run_blocking_fs([&]() -> Result<Listed> {
        auto player = load_player_mods(target.data_root, target.mode_id);
        if (!player) return std::move(player).error();
        auto pack = pack_project_ids(target.data_root, target.mode_id);
        if (!pack) return std::move(pack).error();
        return Listed{std::move(player->mods), std::move(*pack)};
    });
    if (!listed) co_return std::move(listed).error();
    std::vector<PlayerMod>& list = listed->mods;

    // Both walks share this one resolution. The strict one goes first, from the new project alone;
    // the tolerant one then starts from the mods already listed, and build_install_plan reads the
    // combined result.
    DependencyResolution resolution;
    std::vector<std::string> requested(1, project);
    CORV_CO_TRY(co_await resolve_dependencies(target.modrinth, target.minecraft, std::move(requested), listed->pack,
                                              resolution, false));
    std::vector<std::string> roots;
    for (const PlayerMod& m : list) roots.push_back(m.project);
    // Tolerant: only a cancellation ends it.
    CORV_CO_TRY(co_await resolve_dependencies(target.modrinth, target.minecraft, std::move(roots), listed->pack,
                                              resolution, true));
    InstallPlan plan = build_install_plan(project, listed->pack, list, resolution);

    // An empty plan is not yet a refusal: the project may be listed as a dependency, and then only
    // its `explicit_` flag has to change.
    if (plan.adds.empty()) {
        auto it = std::find_if(list.begin(), list.end(), [&](const PlayerMod& m) { return m.project == project; });
        if (it == list.end() || it->explicit_) co_return CoreError::mods(fmt::format("nothing to install for {}", project));
        it->explicit_ = true;
        // Built before the save, since `it` points into the list that the save moves away.
        InstallPlan marked;
        marked.adds.push_back(PlannedMod{project, it->version, it->requiredBy, true});
        CORV_CO_TRY(co_await save_list(target, std::move(list)));
        co_return marked;
    }

    std::vector<std::string> adds;
    for (const PlannedMod& a : plan.adds) adds.push_back(a.project);
    auto metadata = co_await look_up_metadata(target.modrinth, std::move(adds));
    // Runs before the new entries are appended, so only mods listed earlier gain links here; the
    // new ones bring their `requiredBy` from the plan.
    link_requirements(list, plan.links);
    for (const PlannedMod& a : plan.adds) list.push_back(new_entry(a, metadata));
    CORV_CO_TRY(co_await save_list(target, std::move(list)));
    co_return plan;
}

Task<Status> update_mod(ModsTarget target, std::string project) {
    auto versions = co_await mode_versions(target, project);
    if (!versions) co_return std::move(versions).error();
    if (versions->empty()) co_return CoreError::mods(fmt::format("{} has no version for {}", project, target.minecraft));
    // The empty check above makes front() valid; it is the newest only as long as mode_versions
    // lists newest first.
    const std::string newest = versions->front().id;
    co_return co_await run_blocking_fs(
        [&] { return set_player_mod_version(target.data_root, target.mode_id, project, newest); });
}

Task<Status> choose_mod_version(ModsTarget target, std::string project, std::string version) {
    auto versions = co_await mode_versions(target, project);
    if (!versions) co_return std::move(versions).error();
    // An empty version list also ends in the error below, as an unknown version.
    bool known = std::any_of(versions->begin(), versions->end(),
                             [&](const modrinth::ProjectVersion& v) { return v.id == version; });
    if (!known)
        co_return CoreError::mods(fmt::format("{} is not a version of {} for {}", version, project, target.minecraft));
    co_return co_await run_blocking_fs(
        [&] { return set_player_mod_version(target.data_root, target.mode_id, project, version); });
}

Task<Status> enable_mod(ModsTarget target, std::string project, bool enabled) {
    co_return co_await run_blocking_fs(
        [&] { return set_mod_enabled(target.data_root, target.mode_id, project, enabled); });
}

Task<Result<std::vector<std::string>>> remove_mod(ModsTarget target, std::string project) {
    co_return co_await run_blocking_fs([&] { return remove_player_mod(target.data_root, target.mode_id, project); });
}

Task<Result<bool>> defer_mod_changes(std::filesystem::path data_root, std::string mode_id) {
    co_return co_await run_blocking_fs([&]() -> Result<bool> {
        // Read before marking, as afterwards the marker would be found in any case. A first change
        // gives false; a second one made while it waits gives true, which tells the caller to
        // leave the marker in place if the edit fails.
        const bool waiting = mods_pending(data_root, mode_id);
        CORV_TRY(mark_mods_pending(data_root, mode_id));
        return waiting;
    });
}

Task<Status> withdraw_mod_changes(std::filesystem::path data_root, std::string mode_id) {
    co_return co_await run_blocking_fs([&] { return withdraw_mods_pending(data_root, mode_id); });
}

}  // namespace corv::mods
