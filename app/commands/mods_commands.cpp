#include "app/commands/mods_commands.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/checks.hpp"
#include "app/commands/events.hpp"
#include "core/error.hpp"
#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/launcher/launcher.hpp"
#include "core/mods/files.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/mods/plan.hpp"
#include "core/mods/player_resolution.hpp"
#include "core/mods/sync.hpp"
#include "core/paths.hpp"
#include "core/runtime/async_mutex.hpp"

namespace corv::app {

// ---- reply records ----

struct PackSummary {
    std::string name;
    std::string versionNumber;
    std::uint64_t modCount = 0;
    std::vector<std::string> files;
};

struct ModEntry {
    std::string project;
    std::string slug;
    std::string name;
    std::string description;
    std::optional<std::string> iconUrl;
    std::string version;
    bool enabled = true;
    bool explicit_ = true;
    bool stale = false;
    bool providedByPack = false;
};

struct ModsOverview {
    std::string minecraft;
    std::optional<std::string> loader;
    std::optional<PackSummary> pack;
    std::vector<ModEntry> installed;
    std::vector<std::string> manual;
    bool pending = false;
};

enum class HitState { Installable, Installed, InPack };

struct SearchHitView {
    std::string project;
    std::string slug;
    std::string title;
    std::string description;
    std::optional<std::string> iconUrl;
    std::uint64_t downloads = 0;
    std::string author;
    HitState state = HitState::Installable;
};

struct SearchResult {
    std::vector<SearchHitView> hits;
    std::uint32_t total = 0;
    std::uint32_t offset = 0;
};

struct VersionSummary {
    std::string id;
    std::string name;
    std::string versionType;
    std::string datePublished;
};

struct ProjectVersions {
    std::string project;
    std::vector<VersionSummary> versions;
};

}  // namespace corv::app

namespace corv::json {

template <>
struct Record<app::PackSummary> {
    using T = app::PackSummary;
    static constexpr std::string_view name = "PackSummary";
    static constexpr auto fields = std::make_tuple(required("name", &T::name), required("versionNumber", &T::versionNumber),
                                                   required("modCount", &T::modCount), required("files", &T::files));
};

template <>
struct Record<app::ModEntry> {
    using T = app::ModEntry;
    static constexpr std::string_view name = "ModEntry";
    static constexpr auto fields = std::make_tuple(
        required("project", &T::project), required("slug", &T::slug), required("name", &T::name),
        required("description", &T::description), optional("iconUrl", &T::iconUrl), required("version", &T::version),
        required("enabled", &T::enabled), required("explicit", &T::explicit_), required("stale", &T::stale),
        required("providedByPack", &T::providedByPack));
};

template <>
struct Record<app::ModsOverview> {
    using T = app::ModsOverview;
    static constexpr std::string_view name = "ModsOverview";
    static constexpr auto fields = std::make_tuple(required("minecraft", &T::minecraft), optional("loader", &T::loader),
                                                   optional("pack", &T::pack), required("installed", &T::installed),
                                                   required("manual", &T::manual), required("pending", &T::pending));
};

template <>
struct EnumTags<app::HitState> {
    static constexpr std::array tags = {std::pair{std::string_view("installable"), app::HitState::Installable},
                                        std::pair{std::string_view("installed"), app::HitState::Installed},
                                        std::pair{std::string_view("inPack"), app::HitState::InPack}};
};

template <>
struct Record<app::SearchHitView> {
    using T = app::SearchHitView;
    static constexpr std::string_view name = "SearchHitView";
    static constexpr auto fields = std::make_tuple(
        required("project", &T::project), required("slug", &T::slug), required("title", &T::title),
        required("description", &T::description), optional("iconUrl", &T::iconUrl),
        required("downloads", &T::downloads), required("author", &T::author), required("state", &T::state));
};

template <>
struct Record<app::SearchResult> {
    using T = app::SearchResult;
    static constexpr std::string_view name = "SearchResult";
    static constexpr auto fields =
        std::make_tuple(required("hits", &T::hits), required("total", &T::total), required("offset", &T::offset));
};

template <>
struct Record<app::VersionSummary> {
    using T = app::VersionSummary;
    static constexpr std::string_view name = "VersionSummary";
    static constexpr auto fields = std::make_tuple(required("id", &T::id), required("name", &T::name),
                                                   required("versionType", &T::versionType),
                                                   required("datePublished", &T::datePublished));
};

template <>
struct Record<app::ProjectVersions> {
    using T = app::ProjectVersions;
    static constexpr std::string_view name = "ProjectVersions";
    static constexpr auto fields = std::make_tuple(required("project", &T::project), required("versions", &T::versions));
};

}  // namespace corv::json

namespace corv::app {
namespace {

namespace fs = std::filesystem;
using StatePtr = std::shared_ptr<AppState>;

// What every mods command starts from: the core context and the mode's game version.
struct ModeCall {
    std::shared_ptr<Launcher> launcher;
    std::string mode_id;
    std::string minecraft;
};

// Called once every argument has been read: a refused argument comes first.
Result<ModeCall, CommandResult> begin(const AppState& state, const Args& args, std::string mode_id) {
    auto minecraft = mode_minecraft_version(state, mode_id);
    if (!minecraft) return CommandResult(minecraft.error());
    if (!state.launcher) return CommandResult(no_core_context(args));
    return ModeCall{state.launcher, std::move(mode_id), std::move(*minecraft)};
}

// The mode and the project of a command about one mod, read in that order.
Result<std::pair<std::string, std::string>, Rejection> mode_and_project(const Args& args) {
    auto mode_id = args.get<std::string>("modeId");
    if (!mode_id) return std::move(mode_id).error();
    auto project = args.get<std::string>("project");
    if (!project) return std::move(project).error();
    return std::pair{std::move(*mode_id), std::move(*project)};
}

std::string pick_display_value(const mods::PlayerMod& m) {
    if (!m.name.empty()) return m.name;
    if (!m.slug.empty() && m.slug != m.project) return m.slug;
    return m.project;
}

// The entries of the mods folder that no locked file accounts for, by byte order.
std::vector<std::string> manual_names(const fs::path& mods_dir, const std::set<std::string>& locked_paths) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(mods_dir, ec);
    if (ec) return names;
    // Nothing is read from an entry but its name, so no entry can stop the
    // list; a failure to read the folder itself ends it (there is no next
    // entry to go to), keeping the names read so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        if (name.ends_with(".part") || locked_paths.count("mods/" + name)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Fills in the display metadata of the mods never looked up, in one request;
// a failed request changes nothing. True when the list changed.
Task<bool> fill_in_metadata(modrinth::ModrinthClient client, std::vector<mods::PlayerMod>& list) {
    std::vector<std::string> ids;
    for (const mods::PlayerMod& m : list)
        if (!m.metadataChecked) ids.push_back(m.project);
    if (ids.empty()) co_return false;
    auto answer = co_await modrinth::projects_by_ids(std::move(client), std::move(ids));
    if (!answer) co_return false;
    std::map<std::string, const modrinth::ProjectMeta*> by_id;
    for (const modrinth::ProjectMeta& meta : *answer) by_id.emplace(meta.id, &meta);
    for (mods::PlayerMod& m : list) {
        if (m.metadataChecked) continue;
        if (auto it = by_id.find(m.project); it != by_id.end()) {
            m.slug = it->second->slug;
            m.name = it->second->title;
            m.description = it->second->description;
            m.iconUrl = it->second->icon_url;
        }
        m.metadataChecked = true;
    }
    co_return true;
}

// The common last step of a change: the marker while the game runs,
// otherwise the sync, with its downloads reported in the foreground.
Task<CommandResult> apply_mod_changes(std::shared_ptr<App> app, const AppState& state, const ModeCall& call,
                                      bool running) {
    if (running) {
        auto marked = mods::mark_mods_pending(call.launcher->data_root, call.mode_id);
        if (!marked) co_return CommandResult::failed(marked.error());
        co_return CommandResult::null();
    }
    auto mode = state.find_mode(call.mode_id);
    if (!mode) co_return CommandResult::failed("mods", fmt::format("unknown mode {}", call.mode_id));
    auto context = call.launcher->mods_context(call.launcher->install_token());
    auto synced = co_await mods::sync_mods(std::move(context), std::move(*mode), progress_reporter(app, false));
    if (!synced) co_return CommandResult::failed(synced.error());
    co_return CommandResult::null();
}

// A change: the checks, then `edit` under the mode's instance lock, then the
// apply step, still under the lock. `edit` gives the reply of a successful
// change, or fails the command before anything is applied.
template <class Edit>
Task<CommandResult> run_change(std::shared_ptr<App> app, StatePtr state, Args args, std::string mode_id, Edit edit) {
    auto call = begin(*state, args, std::move(mode_id));
    if (!call) co_return std::move(call).error();
    auto guard = JobGuard::begin(state, JobKind::ModsChange, call->mode_id);
    if (!guard) co_return refusal_error(guard.error());
    if (auto held = co_await guard->lock_mode(); !held) co_return refusal_error(held.error());
    Result<std::string, CommandResult> reply = co_await edit(*call);
    if (!reply) co_return std::move(reply).error();
    CommandResult applied = co_await apply_mod_changes(app, *state, *call, guard->own_game_runs());
    if (!applied.is_ok()) co_return applied;
    co_return CommandResult::ok(std::move(*reply));
}

Task<Result<std::vector<modrinth::ProjectVersion>, CommandResult>> versions_for(const ModeCall& call,
                                                                                const std::string& project) {
    auto versions = co_await modrinth::project_versions(call.launcher->modrinth(), project, call.minecraft, "fabric");
    if (!versions) co_return CommandResult::failed(versions.error());
    co_return std::move(*versions);
}

CommandResult mods_error(std::string text) { return CommandResult::failed(CoreError::mods(std::move(text))); }

}  // namespace

Task<CommandResult> mods_overview(std::shared_ptr<App>, StatePtr state, Args args) {
    auto mode_id = args.get<std::string>("modeId");
    if (!mode_id) co_return mode_id.error();
    auto call = begin(*state, args, std::move(*mode_id));
    if (!call) co_return std::move(call).error();
    const fs::path& root = call->launcher->data_root;
    auto lock = mods::read_mods_lock(mods_lock_path(root, call->mode_id));
    if (!lock) co_return CommandResult::failed(lock.error());

    ModsOverview view;
    view.minecraft = call->minecraft;
    std::set<std::string> stale;
    std::set<std::string> locked_paths;
    if (*lock) {
        const mods::ModsLock& l = **lock;
        view.loader = l.loader.version;
        if (l.pack) {
            PackSummary pack;
            pack.files = mods::pack_mod_file_names(l.files);
            pack.modCount = pack.files.size();
            auto name = mods::pack_display_name(root, *l.pack);
            if (!name) co_return CommandResult::failed(name.error());
            pack.name = std::move(*name);
            pack.versionNumber = l.pack->versionNumber;
            view.pack = std::move(pack);
        }
        for (const mods::LockFile& f : l.files) {
            locked_paths.insert(f.path);
            if (f.stale && f.project) stale.insert(*f.project);
        }
        stale.insert(l.unresolved.begin(), l.unresolved.end());
    }
    // Files a sync that did not finish may have placed are the next sync's
    // to keep or remove, never the player's.
    if (auto interrupted = mods::interrupted_sync(root, call->mode_id))
        for (const mods::LockFile& f : interrupted->files) locked_paths.insert(f.path);
    auto pack_projects = mods::pack_project_ids(root, call->mode_id);
    if (!pack_projects) co_return CommandResult::failed(pack_projects.error());
    view.manual = manual_names(instance_mods_dir(root, call->mode_id), locked_paths);

    auto player = mods::load_player_mods(root, call->mode_id);
    if (!player) co_return CommandResult::failed(player.error());
    std::vector<mods::PlayerMod> list = std::move(player->mods);
    if (co_await fill_in_metadata(call->launcher->modrinth(), list)) {
        // Saved only when no change or sync holds the mode, over the file as
        // it is then, so a change saved meanwhile is kept; when the mode is
        // busy the next overview looks the metadata up again.
        if (auto held = call->launcher->instance_lock(call->mode_id)->try_lock()) {
            auto current = mods::load_player_mods(root, call->mode_id);
            if (!current) co_return CommandResult::failed(current.error());
            for (mods::PlayerMod& m : current->mods) {
                auto filled = std::find_if(list.begin(), list.end(), [&](const mods::PlayerMod& f) {
                    return f.project == m.project && f.metadataChecked;
                });
                if (m.metadataChecked || filled == list.end()) continue;
                m.slug = filled->slug;
                m.name = filled->name;
                m.description = filled->description;
                m.iconUrl = filled->iconUrl;
                m.metadataChecked = true;
            }
            auto saved = mods::save_player_mods(root, call->mode_id, std::move(current->mods));
            if (!saved) co_return CommandResult::failed(saved.error());
        }
    }
    for (const mods::PlayerMod& m : list)
        view.installed.push_back(ModEntry{m.project, m.slug, pick_display_value(m), m.description, m.iconUrl, m.version,
                                          m.enabled, m.explicit_, stale.count(m.project) > 0,
                                          pack_projects->count(m.project) > 0});
    view.pending = mods::mods_pending(root, call->mode_id);
    co_return CommandResult::ok(json::to_compact(view));
}

Task<CommandResult> mods_search(std::shared_ptr<App>, StatePtr state, Args args) {
    auto mode_id = args.get<std::string>("modeId");
    if (!mode_id) co_return mode_id.error();
    auto query = args.get<std::string>("query");
    if (!query) co_return query.error();
    auto category = args.get<std::optional<std::string>>("category");
    if (!category) co_return category.error();
    auto sort = args.get<std::string>("sort");
    if (!sort) co_return sort.error();
    auto offset = args.get<std::uint32_t>("offset");
    if (!offset) co_return offset.error();
    auto call = begin(*state, args, std::move(*mode_id));
    if (!call) co_return std::move(call).error();

    auto page = co_await modrinth::search_projects(call->launcher->modrinth(), std::move(*query), call->minecraft,
                                                   std::move(*sort), std::move(*category), *offset);
    if (!page) co_return CommandResult::failed(page.error());
    const fs::path& root = call->launcher->data_root;
    auto pack_projects = mods::pack_project_ids(root, call->mode_id);
    if (!pack_projects) co_return CommandResult::failed(pack_projects.error());
    auto player = mods::load_player_mods(root, call->mode_id);
    if (!player) co_return CommandResult::failed(player.error());
    std::set<std::string> listed;
    for (const mods::PlayerMod& m : player->mods) listed.insert(m.project);

    SearchResult result{{}, page->total_hits, page->offset};
    for (modrinth::SearchHit& hit : page->hits) {
        HitState hit_state = pack_projects->count(hit.project_id) ? HitState::InPack
                             : listed.count(hit.project_id)      ? HitState::Installed
                                                                 : HitState::Installable;
        result.hits.push_back(SearchHitView{std::move(hit.project_id), std::move(hit.slug), std::move(hit.title),
                                            std::move(hit.description), std::move(hit.icon_url), hit.downloads,
                                            std::move(hit.author), hit_state});
    }
    co_return CommandResult::ok(json::to_compact(result));
}

Task<CommandResult> mods_project(std::shared_ptr<App>, StatePtr state, Args args) {
    auto target = mode_and_project(args);
    if (!target) co_return target.error();
    std::string& mode_id = target->first;
    const std::string& project = target->second;
    auto call = begin(*state, args, std::move(mode_id));
    if (!call) co_return std::move(call).error();
    auto versions = co_await versions_for(*call, project);
    if (!versions) co_return std::move(versions).error();
    ProjectVersions result{project, {}};
    for (modrinth::ProjectVersion& v : *versions)
        result.versions.push_back(VersionSummary{std::move(v.id), std::move(v.version_number), std::move(v.version_type),
                                                 std::move(v.date_published)});
    co_return CommandResult::ok(json::to_compact(result));
}

Task<CommandResult> mods_updates(std::shared_ptr<App>, StatePtr state, Args args) {
    auto mode_id = args.get<std::string>("modeId");
    if (!mode_id) co_return mode_id.error();
    auto call = begin(*state, args, std::move(*mode_id));
    if (!call) co_return std::move(call).error();
    auto player = mods::load_player_mods(call->launcher->data_root, call->mode_id);
    if (!player) co_return CommandResult::failed(player.error());
    json::Writer w;
    w.begin_object();
    std::set<std::string> written;
    // One query at a time; a mod whose query fails is passed over.
    for (const mods::PlayerMod& m : player->mods) {
        auto versions =
            co_await modrinth::project_versions(call->launcher->modrinth(), m.project, call->minecraft, "fabric");
        if (!versions || versions->empty()) continue;
        const std::string& newest = versions->front().id;
        if (newest == m.version || !written.insert(m.project).second) continue;
        w.key(m.project);
        w.string(newest);
    }
    w.end_object();
    co_return CommandResult::ok(w.take());
}

Task<CommandResult> mods_set_enabled(std::shared_ptr<App> app, StatePtr state, Args args) {
    auto target = mode_and_project(args);
    if (!target) co_return target.error();
    std::string& mode_id = target->first;
    const std::string& project = target->second;
    auto enabled = args.get<bool>("enabled");
    if (!enabled) co_return enabled.error();
    co_return co_await run_change(std::move(app), std::move(state), std::move(args), std::move(mode_id),
                                  [&](const ModeCall& call) -> Task<Result<std::string, CommandResult>> {
                                      auto set = mods::set_mod_enabled(call.launcher->data_root, call.mode_id,
                                                                       project, *enabled);
                                      if (!set) co_return CommandResult::failed(set.error());
                                      co_return std::string("null");
                                  });
}

Task<CommandResult> mods_set_version(std::shared_ptr<App> app, StatePtr state, Args args) {
    auto target = mode_and_project(args);
    if (!target) co_return target.error();
    std::string& mode_id = target->first;
    const std::string& project = target->second;
    auto version = args.get<std::string>("version");
    if (!version) co_return version.error();
    co_return co_await run_change(
        std::move(app), std::move(state), std::move(args), std::move(mode_id),
        [&](const ModeCall& call) -> Task<Result<std::string, CommandResult>> {
            auto versions = co_await versions_for(call, project);
            if (!versions) co_return std::move(versions).error();
            bool known = std::any_of(versions->begin(), versions->end(),
                                     [&](const modrinth::ProjectVersion& v) { return v.id == *version; });
            if (!known)
                co_return mods_error(fmt::format("{} is not a version of {} for {}", *version, project, call.minecraft));
            auto set = mods::set_player_mod_version(call.launcher->data_root, call.mode_id, project, *version);
            if (!set) co_return CommandResult::failed(set.error());
            co_return std::string("null");
        });
}

Task<CommandResult> mods_update(std::shared_ptr<App> app, StatePtr state, Args args) {
    auto target = mode_and_project(args);
    if (!target) co_return target.error();
    std::string& mode_id = target->first;
    const std::string& project = target->second;
    co_return co_await run_change(
        std::move(app), std::move(state), std::move(args), std::move(mode_id),
        [&](const ModeCall& call) -> Task<Result<std::string, CommandResult>> {
            auto versions = co_await versions_for(call, project);
            if (!versions) co_return std::move(versions).error();
            if (versions->empty()) co_return mods_error(fmt::format("{} has no version for {}", project, call.minecraft));
            // The newest, whatever its type: betas and alphas count like releases.
            auto set = mods::set_player_mod_version(call.launcher->data_root, call.mode_id, project,
                                                    versions->front().id);
            if (!set) co_return CommandResult::failed(set.error());
            co_return std::string("null");
        });
}

Task<CommandResult> mods_remove(std::shared_ptr<App> app, StatePtr state, Args args) {
    auto target = mode_and_project(args);
    if (!target) co_return target.error();
    std::string& mode_id = target->first;
    const std::string& project = target->second;
    co_return co_await run_change(std::move(app), std::move(state), std::move(args), std::move(mode_id),
                                  [&](const ModeCall& call) -> Task<Result<std::string, CommandResult>> {
                                      auto removed =
                                          mods::remove_player_mod(call.launcher->data_root, call.mode_id, project);
                                      if (!removed) co_return CommandResult::failed(removed.error());
                                      co_return json::to_compact(*removed);
                                  });
}

Task<CommandResult> mods_install(std::shared_ptr<App> app, StatePtr state, Args args) {
    auto target = mode_and_project(args);
    if (!target) co_return target.error();
    std::string& mode_id = target->first;
    const std::string& project = target->second;
    co_return co_await run_change(
        std::move(app), std::move(state), std::move(args), std::move(mode_id),
        [&](const ModeCall& call) -> Task<Result<std::string, CommandResult>> {
            const fs::path& root = call.launcher->data_root;
            auto player = mods::load_player_mods(root, call.mode_id);
            if (!player) co_return CommandResult::failed(player.error());
            auto pack = mods::pack_project_ids(root, call.mode_id);
            if (!pack) co_return CommandResult::failed(pack.error());
            std::vector<mods::PlayerMod>& list = player->mods;

            mods::DependencyResolution resolution;
            std::vector<std::string> roots(1, project);
            auto strict = co_await mods::resolve_dependencies(call.launcher->modrinth(), call.minecraft,
                                                              std::move(roots), *pack, resolution, false);
            if (!strict) co_return CommandResult::failed(strict.error());
            std::vector<std::string> listed;
            for (const mods::PlayerMod& m : list) listed.push_back(m.project);
            auto tolerant = co_await mods::resolve_dependencies(call.launcher->modrinth(), call.minecraft,
                                                                std::move(listed), *pack, resolution, true);
            if (!tolerant) co_return CommandResult::failed(tolerant.error());  // only a cancellation
            mods::InstallPlan plan = mods::build_install_plan(project, *pack, list, resolution);

            if (plan.adds.empty()) {
                auto it = std::find_if(list.begin(), list.end(), [&](const mods::PlayerMod& m) { return m.project == project; });
                if (it == list.end() || it->explicit_)
                    co_return mods_error(fmt::format("nothing to install for {}", project));
                it->explicit_ = true;
                auto saved = mods::save_player_mods(root, call.mode_id, std::move(list));
                if (!saved) co_return CommandResult::failed(saved.error());
                std::vector<std::string> adds(1, project);
                co_return mods::install_plan_json(adds, mods::InstallPlan{});
            }

            std::vector<std::string> ids;
            for (const mods::PlannedMod& a : plan.adds) ids.push_back(a.project);
            std::map<std::string, modrinth::ProjectMeta> metadata;
            if (auto answer = co_await modrinth::projects_by_ids(call.launcher->modrinth(), ids))
                for (modrinth::ProjectMeta& meta : *answer) metadata.emplace(meta.id, std::move(meta));
            for (const mods::RequirementLink& link : plan.links) {
                auto it = std::find_if(list.begin(), list.end(),
                                       [&](const mods::PlayerMod& m) { return m.project == link.dependency; });
                if (it != list.end() &&
                    std::find(it->requiredBy.begin(), it->requiredBy.end(), link.dependent) == it->requiredBy.end())
                    it->requiredBy.push_back(link.dependent);
            }
            for (const mods::PlannedMod& a : plan.adds) {
                mods::PlayerMod m;
                m.project = a.project;
                m.slug = a.project;
                if (auto it = metadata.find(a.project); it != metadata.end()) {
                    m.slug = it->second.slug;
                    m.name = it->second.title;
                    m.description = it->second.description;
                    m.iconUrl = it->second.icon_url;
                    m.metadataChecked = true;
                }
                m.version = a.version;
                m.enabled = true;
                m.explicit_ = a.explicit_;
                m.requiredBy = a.requiredBy;
                list.push_back(std::move(m));
            }
            auto saved = mods::save_player_mods(root, call.mode_id, std::move(list));
            if (!saved) co_return CommandResult::failed(saved.error());
            co_return mods::install_plan_json(plan);
        });
}

}  // namespace corv::app
