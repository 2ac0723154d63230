#include "app/commands/mods_commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/checks.hpp"
#include "app/commands/events.hpp"
#include "core/error.hpp"
#include "core/json/json.hpp"
#include "core/launcher/launcher.hpp"
#include "core/mods/api/browse.hpp"
#include "core/mods/api/changes.hpp"
#include "core/mods/api/metadata.hpp"
#include "core/mods/api/overview.hpp"
#include "core/mods/sync.hpp"

namespace corv::app {
namespace {

using StatePtr = std::shared_ptr<AppState>;

// What every mods command starts from: the core context and the mode's game version.
struct ModeCall {
    Launcher* launcher;  // the state's, which the command holds
    std::string mode_id;
    std::string minecraft;

    mods::ModsTarget target() const { return {launcher->modrinth(), launcher->data_root, mode_id, minecraft}; }
};

Result<ModeCall, CommandError> begin(const AppState& state, std::string mode_id) {
    auto minecraft = mode_minecraft_version(state, mode_id);
    if (!minecraft) return minecraft.error();
    return ModeCall{&state.launcher, std::move(mode_id), std::move(*minecraft)};
}

// A change's answer, from what its edit gave: nothing, the install plan as
// the front-end reads it, or the projects removed.
Answer<> change_answer(Status edited) { return edited; }
Answer<mods::InstallPlanReply> change_answer(const Result<mods::InstallPlan>& edited) {
    if (!edited) return edited.error();
    return mods::install_plan_reply(*edited);
}
Answer<std::vector<std::string>> change_answer(Result<std::vector<std::string>> edited) { return edited; }

template <class R>
using ChangeAnswer = decltype(change_answer(std::declval<R>()));

// The common last step of a change: unless the game runs, the sync, with its
// downloads reported in the foreground. Whether the sync is refused, fails or
// is killed, the marker the change left keeps it waiting: the overview shows
// it and the next play syncs before it launches; only a sync that succeeds
// removes it.
Task<Answer<>> apply_mod_changes(std::shared_ptr<App> app, const AppState& state, const ModeCall& call, bool running) {
    if (running) co_return Answer<>();
    auto mode = state.find_mode(call.mode_id);
    if (!mode) co_return CommandError{"mods", fmt::format("unknown mode {}", call.mode_id)};
    auto context = call.launcher->mods_context(call.launcher->install_token());
    auto synced = co_await mods::sync_mods(std::move(context), std::move(*mode), progress_reporter(app, false));
    if (!synced) co_return synced.error();
    co_return Answer<>();
}

// A change: the checks, then under the mode's instance lock the pending
// marker, `edit` and the apply step. The marker goes down before
// `mods.json` changes, so a launcher that dies between the two writes
// leaves the change waiting, never lost. A failed edit has written nothing:
// it fails the command, and takes back a marker that only it left.
template <class R, class Edit>
Task<ChangeAnswer<R>> run_change(std::shared_ptr<App> app, StatePtr state, std::string mode_id, Edit edit) {
    auto call = begin(*state, std::move(mode_id));
    if (!call) co_return std::move(call).error();
    auto guard = JobGuard::begin(state, JobKind::ModsChange, call->mode_id);
    if (!guard) co_return refusal_error(guard.error());
    if (auto held = co_await guard->lock_mode(); !held) co_return refusal_error(held.error());
    auto waiting = co_await mods::defer_mod_changes(call->launcher->data_root, call->mode_id);
    if (!waiting) co_return waiting.error();
    R edited = co_await edit(call->target());
    if (!edited) {
        if (!*waiting)
            if (auto withdrawn = co_await mods::withdraw_mod_changes(call->launcher->data_root, call->mode_id); !withdrawn)
                co_return withdrawn.error();
        co_return change_answer(std::move(edited));
    }
    Answer<> applied = co_await apply_mod_changes(app, *state, *call, guard->own_game_runs());
    if (!applied) co_return std::move(applied).error();
    co_return change_answer(std::move(edited));
}

// A change to one mod: `edit` of the project, with the values it takes after it.
template <class R, class... More>
Task<ChangeAnswer<R>> change_mod(std::shared_ptr<App> app, StatePtr state, std::string mode_id, std::string project,
                                 Task<R> (*edit)(mods::ModsTarget, std::string, More...), More... more) {
    co_return co_await run_change<R>(std::move(app), std::move(state), std::move(mode_id), [&](mods::ModsTarget target) {
        return edit(std::move(target), std::move(project), std::move(more)...);
    });
}

}  // namespace

Task<Answer<mods::ModsOverview>> mods_overview(std::shared_ptr<App>, StatePtr state, std::string mode_id) {
    auto call = begin(*state, std::move(mode_id));
    if (!call) co_return std::move(call).error();
    auto read = co_await mods::read_overview(call->target());
    if (!read) co_return read.error();
    if (auto answer = co_await mods::look_up_metadata(call->launcher->modrinth(), mods::unchecked_projects(read->mods))) {
        mods::fill_in_metadata(read->mods, *answer);
        // Saved only when no change or sync holds the mode, in this process
        // or another, over the file as it is then, so a change saved
        // meanwhile is kept; when the mode is busy the next overview looks
        // the metadata up again.
        auto held = co_await call->launcher->hold_instance(call->mode_id, InstanceWait::Try);
        if (!held && !held.error().is(CoreError::Kind::Busy)) co_return held.error();
        if (held && *held) {
            auto saved = co_await mods::save_metadata(call->launcher->data_root, call->mode_id, *answer);
            if (!saved) co_return saved.error();
        }
    }
    co_return mods::finish_overview(std::move(*read));
}

Task<Answer<mods::SearchResult>> mods_search(std::shared_ptr<App>, StatePtr state, std::string mode_id,
                                             std::string query, std::optional<std::string> category, std::string sort,
                                             std::uint32_t offset) {
    auto call = begin(*state, std::move(mode_id));
    if (!call) co_return std::move(call).error();
    co_return co_await mods::search_mods(call->target(), std::move(query), std::move(category), std::move(sort), offset);
}

Task<Answer<mods::ProjectVersions>> mods_project(std::shared_ptr<App>, StatePtr state, std::string mode_id,
                                                 std::string project) {
    auto call = begin(*state, std::move(mode_id));
    if (!call) co_return std::move(call).error();
    co_return co_await mods::list_mod_versions(call->target(), std::move(project));
}

Task<Answer<mods::ModUpdates>> mods_updates(std::shared_ptr<App>, StatePtr state, std::string mode_id) {
    auto call = begin(*state, std::move(mode_id));
    if (!call) co_return std::move(call).error();
    auto updates = co_await mods::available_updates(call->target());
    if (!updates) co_return updates.error();
    co_return mods::ModUpdates{std::move(*updates)};
}

Task<Answer<>> mods_set_enabled(std::shared_ptr<App> app, StatePtr state, std::string mode_id, std::string project,
                                bool enabled) {
    co_return co_await change_mod(std::move(app), std::move(state), std::move(mode_id), std::move(project),
                                  mods::enable_mod, enabled);
}

Task<Answer<>> mods_set_version(std::shared_ptr<App> app, StatePtr state, std::string mode_id, std::string project,
                                std::string version) {
    co_return co_await change_mod(std::move(app), std::move(state), std::move(mode_id), std::move(project),
                                  mods::choose_mod_version, std::move(version));
}

Task<Answer<>> mods_update(std::shared_ptr<App> app, StatePtr state, std::string mode_id, std::string project) {
    co_return co_await change_mod(std::move(app), std::move(state), std::move(mode_id), std::move(project),
                                  mods::update_mod);
}

Task<Answer<std::vector<std::string>>> mods_remove(std::shared_ptr<App> app, StatePtr state, std::string mode_id, std::string project) {
    co_return co_await change_mod(std::move(app), std::move(state), std::move(mode_id), std::move(project),
                                  mods::remove_mod);
}

Task<Answer<mods::InstallPlanReply>> mods_install(std::shared_ptr<App> app, StatePtr state, std::string mode_id, std::string project) {
    co_return co_await change_mod(std::move(app), std::move(state), std::move(mode_id), std::move(project),
                                  mods::install_mod);
}

}  // namespace corv::app
