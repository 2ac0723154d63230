/*
 * Combines Modrinth's answers with what the mode already has on disk. A search and the update
 * check both join remote results to local mod records by project id, while the version list is
 * only reshaped for display. Both version paths go through `mode_versions`, so they share one game
 * version and loader filter. Failures come back as the `Result` error.
 */
#include "core/mods/api/browse.hpp"

#include <set>
#include <utility>

#include "core/fs/blocking.hpp"
#include "core/json/writer.hpp"
#include "core/mods/files.hpp"

namespace corv::mods {

Task<Result<SearchResult>> search_mods(ModsTarget target, std::string query, std::optional<std::string> category,
                                       std::string sort, std::uint32_t offset) {
    auto page = co_await modrinth::search_projects(target.modrinth, std::move(query), target.minecraft, std::move(sort),
                                                   std::move(category), offset);
    if (!page) co_return std::move(page).error();
    // The lambda may capture by reference because `target` lives in the coroutine frame, which
    // stays suspended until the blocking read ends.
    auto known = co_await run_blocking_fs([&] { return mode_projects(target.data_root, target.mode_id); });
    if (!known) co_return std::move(known).error();

    SearchResult result{{}, page->total_hits, page->offset};
    for (modrinth::SearchHit& hit : page->hits) {
        // The pack is tested first, so a project both shipped and listed shows as `InPack`.
        HitState state = known->pack.count(hit.project_id)     ? HitState::InPack
                         : known->listed.count(hit.project_id) ? HitState::Installed
                                                               : HitState::Installable;
        result.hits.push_back(SearchHitView{std::move(hit.project_id), std::move(hit.slug), std::move(hit.title),
                                            std::move(hit.description), std::move(hit.icon_url), hit.downloads,
                                            std::move(hit.author), state});
    }
    co_return result;
}

Task<Result<std::vector<modrinth::ProjectVersion>>> mode_versions(ModsTarget target, std::string project) {
    co_return co_await modrinth::project_versions(std::move(target.modrinth), std::move(project), target.minecraft,
                                                  "fabric");
}

Task<Result<ProjectVersions>> list_mod_versions(ModsTarget target, std::string project) {
    // `project` is passed as a copy here, since it is moved into the result below.
    auto versions = co_await mode_versions(target, project);
    if (!versions) co_return std::move(versions).error();
    ProjectVersions result{std::move(project), {}};
    for (modrinth::ProjectVersion& v : *versions)
        result.versions.push_back(VersionSummary{std::move(v.id), std::move(v.version_number), std::move(v.version_type),
                                                 std::move(v.date_published)});
    co_return result;
}

Task<Result<std::vector<ModUpdate>>> available_updates(ModsTarget target) {
    // Failing to load the player's list fails the whole check, unlike a failed query for one mod.
    auto player = co_await run_blocking_fs([&] { return load_player_mods(target.data_root, target.mode_id); });
    if (!player) co_return std::move(player).error();
    std::vector<ModUpdate> updates;
    std::set<std::string> found;
    for (const PlayerMod& m : player->mods) {
        auto versions = co_await mode_versions(target, m.project);
        if (!versions || versions->empty()) continue;
        const std::string& newest = versions->front().id;
        // The id comparison runs before the insert, so an up-to-date entry does not mark its
        // project as found. With newest 2, entries A at 2 and A at 1 still yield one update, from
        // the second entry.
        if (newest == m.version || !found.insert(m.project).second) continue;
        updates.push_back(ModUpdate{m.project, newest});
    }
    co_return updates;
}

}  // namespace corv::mods
