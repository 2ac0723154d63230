/*
 * Works out what installing or removing a player mod changes. `resolve_dependencies` does the
 * network part, filling a `DependencyResolution` with version lists; `build_install_plan` reads
 * that without any I/O, so it must run second, and a needed mod the resolution lacks becomes a
 * blocker. `install_plan_reply` cuts the plan down to a reply. Removal needs no network:
 * `removal_closure` computes which mods go, and `remove_player_mod` saves the remaining list.
 */
#include "core/mods/plan.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "core/json/codec.hpp"
#include "core/log.hpp"

namespace corv::mods {
namespace {

constexpr std::string_view kTarget = "corv_core::mods::api";

// The front is the newest version, as `project_versions` sorts them, whatever its type. Null
// covers both a project never read and one with an empty list; the pointer is into `resolution`
// and must not outlive its entry.
const modrinth::ProjectVersion* chosen_version(const DependencyResolution& resolution, const std::string& project) {
    auto it = resolution.resolved.find(project);
    if (it == resolution.resolved.end() || it->second.empty()) return nullptr;
    return &it->second.front();
}

bool contains(const std::set<std::string>& set, const std::string& s) { return set.count(s) != 0; }

}  // namespace

// Walks breadth first, one depth per `level`. `pack` and `resolution` are references held across
// suspensions, so both must outlive the task. An early error leaves what was read so far in
// `resolution`.
Task<Status> resolve_dependencies(modrinth::ModrinthClient client, std::string game_version,
                                  std::vector<std::string> roots, const std::set<std::string>& pack,
                                  DependencyResolution& resolution, bool tolerant) {
    std::vector<std::string> level = std::move(roots);
    // The bound is inclusive and matches the `>` test in `build_install_plan`: what lies deeper is
    // not read here.
    for (std::uint32_t depth = 0; depth <= kMaxDependencyDepth && !level.empty(); ++depth) {
        std::vector<std::string> next;
        for (const std::string& id : level) {
            // Also ends cycles: if A requires B and B requires A, A is already resolved when it
            // comes up again.
            if (resolution.resolved.count(id) || contains(resolution.unavailable, id) || contains(pack, id)) continue;
            auto versions = co_await modrinth::project_versions(client, id, game_version, "fabric");
            // Stays empty on a 404, which is recorded as a project without versions, not as an
            // unavailable one.
            std::vector<modrinth::ProjectVersion> list;
            if (versions) {
                list = std::move(*versions);
            } else if (!(versions.error().is(CoreError::Kind::HttpStatus) && versions.error().status() == 404)) {
                // Cancellation ends the walk even when tolerant; otherwise the remaining projects
                // would be tried and marked unavailable one by one.
                if (versions.error().is(CoreError::Kind::Cancelled) || !tolerant) co_return std::move(versions).error();
                log::warn(kTarget, "could not read versions", {{"project", id}, {"error", versions.error().message()}});
                resolution.unavailable.insert(id);
                continue;
            }
            if (!list.empty()) {
                for (modrinth::VersionDependency& dep : list.front().dependencies) {
                    if (dep.dependency_type != "required") continue;
                    if (dep.project_id) {
                        next.push_back(*dep.project_id);
                    } else if (dep.version_id) {
                        auto version = co_await modrinth::version_by_id(client, *dep.version_id);
                        if (version) {
                            // Written back into the list before it is stored, so
                            // `build_install_plan` finds a project id. When the look-up fails and
                            // is tolerated, the id stays empty and the plan names the version as
                            // missing.
                            dep.project_id = version->project_id;
                            next.push_back(version->project_id);
                        } else {
                            if (version.error().is(CoreError::Kind::Cancelled) || !tolerant)
                                co_return std::move(version).error();
                            log::warn(kTarget, "could not read a dependency",
                                      {{"version", *dep.version_id}, {"error", version.error().message()}});
                        }
                    }
                }
            }
            resolution.resolved.emplace(id, std::move(list));
        }
        level = std::move(next);
    }
    co_return Status{};
}

InstallPlan build_install_plan(std::string_view requested_view, const std::set<std::string>& pack,
                               const std::vector<PlayerMod>& installed, const DependencyResolution& resolution) {
    InstallPlan plan;
    std::string requested(requested_view);
    if (contains(pack, requested)) {
        plan.blockers.push_back({BlockerKind::AlreadyInPack, requested, {}});
        return plan;
    }
    std::set<std::string> installed_set;
    for (const PlayerMod& m : installed) installed_set.insert(m.project);
    std::set<std::string> present = pack;
    present.insert(installed_set.begin(), installed_set.end());
    // Starts with all that is present, so a requested mod already installed is skipped at once and
    // the plan comes out empty.
    std::set<std::string> seen = present;

    struct Item {
        std::string project;
        std::optional<std::string> parent;
        std::uint32_t depth;
    };
    std::deque<Item> queue{{requested, std::nullopt, 0}};
    while (!queue.empty()) {
        Item item = std::move(queue.front());
        queue.pop_front();
        if (!seen.insert(item.project).second) continue;
        // Only the requested mod, at depth 0, lacks a parent, so `*item.parent` is set in this
        // branch.
        if (item.depth > kMaxDependencyDepth) {
            // Never read: a required mod the game would miss at launch.
            plan.blockers.push_back({BlockerKind::MissingDependency, *item.parent, item.project});
            continue;
        }
        const modrinth::ProjectVersion* version = chosen_version(resolution, item.project);
        if (!version) {
            // Asked first, because an unavailable project has no chosen version either and would
            // pass for an incompatible one.
            if (contains(resolution.unavailable, item.project))
                plan.blockers.push_back({BlockerKind::Unavailable, item.project, {}});
            else if (!item.parent)
                plan.blockers.push_back({BlockerKind::NoCompatibleVersion, item.project, {}});
            else
                plan.blockers.push_back({BlockerKind::MissingDependency, *item.parent, item.project});
            continue;
        }
        PlannedMod add{item.project, version->id, {}, !item.parent};
        if (item.parent) add.requiredBy.push_back(*item.parent);
        plan.adds.push_back(std::move(add));
        // Covers what the new mod declares against pack and installed mods; the reverse needs the
        // finished `adds` and comes after the queue is empty.
        for (const modrinth::VersionDependency& dep : version->dependencies)
            if (dep.dependency_type == "incompatible" && dep.project_id && contains(present, *dep.project_id))
                plan.conflicts.push_back({item.project, *dep.project_id});
        for (const modrinth::VersionDependency& dep : version->dependencies) {
            if (dep.dependency_type != "required") continue;
            if (dep.project_id) {
                // An installed dependency gets a link to its new dependent instead of an add. One
                // from the pack is queued and then dropped by `seen`.
                if (contains(installed_set, *dep.project_id))
                    plan.links.push_back({*dep.project_id, item.project});
                else
                    queue.push_back({*dep.project_id, item.project, item.depth + 1});
            } else if (dep.version_id) {
                plan.blockers.push_back({BlockerKind::MissingDependency, item.project, *dep.version_id});
            }
        }
    }

    std::set<std::string> added;
    for (const PlannedMod& a : plan.adds) added.insert(a.project);
    for (const PlayerMod& m : installed) {
        const modrinth::ProjectVersion* version = chosen_version(resolution, m.project);
        if (!version) continue;
        for (const modrinth::VersionDependency& dep : version->dependencies)
            if (dep.dependency_type == "incompatible" && dep.project_id && contains(added, *dep.project_id))
                plan.conflicts.push_back({*dep.project_id, m.project});
    }
    return plan;
}

InstallPlanReply install_plan_reply(const InstallPlan& plan) {
    InstallPlanReply reply{{}, plan.blockers, plan.conflicts, !plan.adds.empty()};
    for (const PlannedMod& a : plan.adds) reply.adds.push_back(a.project);
    return reply;
}

// Repeats until a round finds no new orphan, since each removal can orphan more. With A explicit,
// B required by A and C required by B, removing A finds B in round 1, C in round 2 and nothing in
// round 3. `project` heads the result even when it is not installed.
std::vector<std::string> removal_closure(std::string_view project, const std::vector<PlayerMod>& mods) {
    std::set<std::string> installed;
    for (const PlayerMod& m : mods) installed.insert(m.project);
    std::vector<std::string> removed{std::string(project)};
    for (;;) {
        std::set<std::string> gone(removed.begin(), removed.end());
        std::vector<std::string> found;
        for (const PlayerMod& m : mods) {
            // Without the `empty` test, `all_of` would be true for a mod with no dependents and
            // take it along with an unrelated one.
            if (m.explicit_ || m.requiredBy.empty() || gone.count(m.project)) continue;
            bool orphaned = std::all_of(m.requiredBy.begin(), m.requiredBy.end(), [&](const std::string& r) {
                return gone.count(r) || !installed.count(r);
            });
            // Listed twice: taken once.
            if (orphaned && std::find(found.begin(), found.end(), m.project) == found.end()) found.push_back(m.project);
        }
        if (found.empty()) return removed;
        removed.insert(removed.end(), found.begin(), found.end());
    }
}

Result<std::vector<std::string>> remove_player_mod(const std::filesystem::path& data_root, std::string_view mode_id,
                                                   std::string_view project) {
    auto mods = load_player_mods(data_root, mode_id);
    if (!mods) return std::move(mods).error();
    std::vector<std::string> removed = removal_closure(project, mods->mods);
    std::set<std::string> gone(removed.begin(), removed.end());
    std::vector<PlayerMod> kept;
    // Kept entries move over unchanged, so a `requiredBy` may still name a removed mod;
    // `removal_closure` counts a name that is not installed as gone.
    for (PlayerMod& m : mods->mods)
        if (!gone.count(m.project)) kept.push_back(std::move(m));
    CORV_TRY(save_player_mods(data_root, mode_id, std::move(kept)));
    return removed;
}

}  // namespace corv::mods
