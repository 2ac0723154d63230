/*
 * Fetches display texts for listed mods and merges them into their entries. The ids from
 * unchecked_projects go to look_up_metadata, and its answer to fill_in_metadata, directly or
 * through save_metadata. The answer carries the ids asked for beside the records, so a project
 * without a record can be told from one that was not requested.
 */
#include "core/mods/api/metadata.hpp"

#include <utility>

#include "core/fs/blocking.hpp"

namespace corv::mods {

std::vector<std::string> unchecked_projects(const std::vector<PlayerMod>& mods) {
    std::vector<std::string> projects;
    for (const PlayerMod& m : mods)
        if (!m.metadataChecked) projects.push_back(m.project);
    return projects;
}

Task<std::optional<MetadataAnswer>> look_up_metadata(modrinth::ModrinthClient client, std::vector<std::string> projects) {
    if (projects.empty()) co_return std::nullopt;
    MetadataAnswer answer;
    // Copied first, because the request below takes the ids by move.
    answer.asked.insert(projects.begin(), projects.end());
    auto records = co_await modrinth::projects_by_ids(std::move(client), std::move(projects));
    if (!records) co_return std::nullopt;
    for (modrinth::ProjectMeta& meta : *records) answer.found.emplace(meta.id, std::move(meta));
    co_return answer;
}

void take_metadata(PlayerMod& mod, const modrinth::ProjectMeta& meta) {
    mod.slug = meta.slug;
    mod.name = meta.title;
    mod.description = meta.description;
    mod.iconUrl = meta.icon_url;
    mod.metadataChecked = true;
}

void fill_in_metadata(std::vector<PlayerMod>& mods, const MetadataAnswer& answer) {
    for (PlayerMod& m : mods) {
        // An entry added after the request went out is not in `asked` and stays unchecked.
        if (m.metadataChecked || !answer.asked.count(m.project)) continue;
        if (auto it = answer.found.find(m.project); it != answer.found.end()) take_metadata(m, it->second);
        m.metadataChecked = true;
    }
}

// `answer` is held by reference, so the caller must keep it alive until the task ends.
Task<Status> save_metadata(std::filesystem::path data_root, std::string mode_id, const MetadataAnswer& answer) {
    co_return co_await run_blocking_fs([&]() -> Status {
        auto current = load_player_mods(data_root, mode_id);
        if (!current) return std::move(current).error();
        fill_in_metadata(current->mods, answer);
        return save_player_mods(data_root, mode_id, std::move(current->mods));
    });
}

}  // namespace corv::mods
