#include "app/commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/account_commands.hpp"
#include "app/commands/args.hpp"
#include "app/commands/checks.hpp"
#include "app/commands/events.hpp"
#include "app/commands/import_commands.hpp"
#include "app/commands/job_commands.hpp"
#include "app/commands/mode_commands.hpp"
#include "app/commands/mods_commands.hpp"
#include "app/commands/network_commands.hpp"
#include "app/commands/play.hpp"
#include "app/commands/ping_command.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/desktop/windows.hpp"
#include "app/logs/game_session.hpp"
#include "core/accounts/accounts.hpp"
#include "core/accounts/microsoft_device_code.hpp"
#include "core/accounts/uuid.hpp"
#include "core/config/settings.hpp"
#include "core/instance/record.hpp"
#include "core/json/json.hpp"
#include "core/json/shape.hpp"
#include "core/modes/mode.hpp"
#include "core/mods/api/browse.hpp"
#include "core/mods/api/overview.hpp"
#include "core/mods/import/mods_import.hpp"
#include "core/mods/plan.hpp"
#include "core/packs/options.hpp"
#include "core/packs/pack_import.hpp"
#include "core/packs/pack_kind.hpp"
#include "core/packs/pack_sources.hpp"
#include "core/server/feed.hpp"
#include "core/server/news.hpp"
#include "core/server/ping.hpp"
#include "core/server/players.hpp"
#include "core/server/profile.hpp"
#include "core/system/system.hpp"
#include "core/version.hpp"

namespace corv::app {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using InlineFn = CommandResult (*)(App&, AppState&, const Args&);
using TaskFn = Task<CommandResult> (*)(std::shared_ptr<App>, StatePtr, Args);

// ---- inline commands ----

CommandResult cmd_get_game(App&, AppState& state, const Args&) {
    auto mode = running_mode(state.game);
    if (!mode) return CommandResult::null();
    return CommandResult::ok(game_state_json(GameStateEvent{*mode, GameState::Running, false, {}, {}}));
}

CommandResult cmd_get_modes(App&, AppState& state, const Args&) { return get_modes(state); }

CommandResult cmd_get_accounts(App&, AppState& state, const Args&) { return get_accounts(state); }

CommandResult cmd_get_settings(App&, AppState& state, const Args&) {
    auto settings = state.settings.with([](const SettingsStore& store) { return store.settings; });
    return CommandResult::ok(serialize_settings_ipc(settings));
}

CommandResult cmd_get_memory_budget(App&, AppState& state, const Args&) {
    return CommandResult::ok(json::to_compact(state.memory));
}

CommandResult cmd_get_launcher_version(App&, AppState&, const Args&) {
    json::Writer w;
    w.string(kLauncherVersion);
    return CommandResult::ok(w.take());
}

CommandResult cmd_cancel_microsoft_login(App&, AppState& state, const Args&) { return cancel_microsoft_login(state); }

CommandResult cmd_open_external(App& app, AppState&, const Args& args) {
    auto url = args.get<std::string>("url");
    if (!url) return url.error();
    return open_external(app, *url);
}

// ---- runtime commands ----

Task<CommandResult> cmd_open_console(std::shared_ptr<App> app, StatePtr, Args) {
    co_return co_await open_console(std::move(app));
}

Task<CommandResult> cmd_open_web(std::shared_ptr<App> app, StatePtr, Args args) {
    auto url = args.get<std::string>("url");
    if (!url) co_return url.error();
    auto title = args.get<std::string>("title");
    if (!title) co_return title.error();
    auto label = args.get<std::string>("label");
    if (!label) co_return label.error();
    co_return co_await open_web(std::move(app), std::move(*url), std::move(*title), std::move(*label));
}

// Asks the running game to stop and answers at once; the stopped state
// follows from the game's exit.
Task<CommandResult> cmd_stop_game(std::shared_ptr<App>, StatePtr state, Args) {
    stop_running_game(state->game);
    co_return CommandResult::null();
}

// ---- blocking commands ----

Task<CommandResult> cmd_get_playtime(std::shared_ptr<App>, StatePtr state, Args args) {
    auto mode_id = args.get<std::string>("modeId");
    if (!mode_id) co_return mode_id.error();
    co_return co_await on_blocking_pool([&] { return get_playtime_blocking(*state, *mode_id); });
}

Task<CommandResult> cmd_get_install_status(std::shared_ptr<App>, StatePtr state, Args args) {
    auto mode_id = args.get<std::string>("modeId");
    if (!mode_id) co_return mode_id.error();
    auto mode = require_mode(*state, *mode_id);
    if (!mode) co_return mode.error();
    co_return co_await on_blocking_pool([&] { return get_install_status_blocking(*state, *mode); });
}

Task<CommandResult> cmd_set_mode_order(std::shared_ptr<App>, StatePtr state, Args args) {
    auto order = args.get<std::vector<std::string>>("order");
    if (!order) co_return order.error();
    co_return co_await on_blocking_pool([&] { return set_mode_order_blocking(*state, *order); });
}

Task<CommandResult> cmd_set_settings(std::shared_ptr<App> app, StatePtr, Args args) {
    auto settings = args.get<Settings>("settings");
    if (!settings) co_return settings.error();
    co_return co_await on_blocking_pool([&] { return save_settings_blocking(*app, *settings); });
}

Task<CommandResult> cmd_purge_data(std::shared_ptr<App> app, StatePtr, Args) {
    co_return co_await purge_data(std::move(app));
}

Task<CommandResult> cmd_ping_mode(std::shared_ptr<App>, StatePtr state, Args args) {
    co_return co_await ping_mode(std::move(state), std::move(args));
}

Task<CommandResult> cmd_begin_microsoft_login(std::shared_ptr<App> app, StatePtr state, Args args) {
    co_return co_await begin_microsoft_login(std::move(app), std::move(state), std::move(args));
}
Task<CommandResult> cmd_set_active_account(std::shared_ptr<App> app, StatePtr state, Args args) {
    co_return co_await set_active_account(std::move(app), std::move(state), std::move(args));
}
Task<CommandResult> cmd_add_offline_account(std::shared_ptr<App> app, StatePtr state, Args args) {
    co_return co_await add_offline_account(std::move(app), std::move(state), std::move(args));
}
Task<CommandResult> cmd_remove_account(std::shared_ptr<App> app, StatePtr state, Args args) {
    co_return co_await remove_account(std::move(app), std::move(state), std::move(args));
}

struct Entry {
    CommandInfo info;
    InlineFn inline_fn = nullptr;
    TaskFn task_fn = nullptr;
};

using Keys = std::span<const ArgSpec>;

constexpr Entry inline_cmd(std::string_view name, InlineFn fn, Keys args = {}, json::DescribeFn answer = nullptr) {
    return Entry{{name, Way::Inline, args, answer}, fn, nullptr};
}
constexpr Entry runtime_cmd(std::string_view name, TaskFn fn, Keys args = {}, json::DescribeFn answer = nullptr) {
    return Entry{{name, Way::Runtime, args, answer}, nullptr, fn};
}
constexpr Entry blocking_cmd(std::string_view name, TaskFn fn, Keys args = {}, json::DescribeFn answer = nullptr) {
    return Entry{{name, Way::Blocking, args, answer}, nullptr, fn};
}

// The argument keys, as the commands read them.
constexpr ArgSpec kModeId[] = {arg<std::string>("modeId")};
constexpr ArgSpec kModeProject[] = {arg<std::string>("modeId"), arg<std::string>("project")};
constexpr ArgSpec kAccount[] = {arg<Uuid, json::AccountUuidCodec>("uuid")};
constexpr ArgSpec kModePaths[] = {arg<std::string>("modeId"), arg<std::vector<std::string>>("paths")};
constexpr ArgSpec kModeKind[] = {arg<std::string>("modeId"), arg<packs::PackKind>("kind")};
constexpr ArgSpec kPacksImport[] = {arg<std::string>("modeId"), arg<packs::PackKind>("kind"),
                                    arg<std::vector<std::string>>("paths")};
constexpr ArgSpec kImportOptions[] = {arg<std::string>("modeId"), arg<std::string>("path")};
constexpr ArgSpec kModsSearch[] = {arg<std::string>("modeId"), arg<std::string>("query"),
                                   arg<std::optional<std::string>>("category"), arg<std::string>("sort"),
                                   arg<std::uint32_t>("offset")};
constexpr ArgSpec kModsSetEnabled[] = {arg<std::string>("modeId"), arg<std::string>("project"), arg<bool>("enabled")};
constexpr ArgSpec kModsSetVersion[] = {arg<std::string>("modeId"), arg<std::string>("project"),
                                       arg<std::string>("version")};
constexpr ArgSpec kUrl[] = {arg<std::string>("url")};
constexpr ArgSpec kOpenWeb[] = {arg<std::string>("url"), arg<std::string>("title"), arg<std::string>("label")};
constexpr ArgSpec kUsername[] = {arg<std::string>("username")};
constexpr ArgSpec kOrder[] = {arg<std::vector<std::string>>("order")};
constexpr ArgSpec kSettings[] = {arg<Settings>("settings")};

// The shape of each answer, as its codec writes it.
template <class T, class C = json::Codec<T>>
constexpr json::DescribeFn answers = &json::describe<T, C>;
constexpr json::DescribeFn kNull = answers<std::nullptr_t>;

const auto kCommands = std::to_array<Entry>({
    inline_cmd("play", start_play, kModeId, kNull),
    inline_cmd("install", start_install, kModeId, kNull),
    inline_cmd("repair", start_repair, kModeId, kNull),
    inline_cmd("get_game", cmd_get_game, {}, answers<std::optional<GameStateEvent>>),
    inline_cmd("get_modes", cmd_get_modes, {}, answers<std::vector<modes::GameMode>, json::FrontendModes>),
    inline_cmd("get_accounts", cmd_get_accounts, {}, answers<accounts::AccountsFile>),
    inline_cmd("get_settings", cmd_get_settings, {}, answers<Settings>),
    inline_cmd("get_memory_budget", cmd_get_memory_budget, {}, answers<MemoryBudget>),
    inline_cmd("get_launcher_version", cmd_get_launcher_version, {}, answers<std::string>),
    inline_cmd("cancel_microsoft_login", cmd_cancel_microsoft_login, {}, kNull),
    inline_cmd("open_external", cmd_open_external, kUrl, kNull),

    runtime_cmd("open_console", cmd_open_console, {}, kNull),
    runtime_cmd("open_web", cmd_open_web, kOpenWeb, kNull),
    runtime_cmd("stop_game", cmd_stop_game, {}, kNull),
    runtime_cmd("begin_microsoft_login", cmd_begin_microsoft_login, {}, answers<accounts::DeviceCodePrompt>),
    runtime_cmd("get_corvath_account", get_corvath_account, kAccount, answers<server::CorvathAccount>),
    runtime_cmd("get_mode_news", get_mode_news, kModeId, answers<server::ModeNews>),
    runtime_cmd("get_feed", get_feed, {}, answers<std::vector<server::FeedItem>>),
    runtime_cmd("get_player_counts", get_player_counts, {}, answers<server::PlayerCounts>),
    runtime_cmd("get_discord_online", get_discord_online, {}, answers<std::uint32_t>),
    runtime_cmd("ping_mode", cmd_ping_mode, kModeId, answers<server::ServerPing>),
    runtime_cmd("mods_overview", mods_overview, kModeId, answers<mods::ModsOverview>),
    runtime_cmd("mods_search", mods_search, kModsSearch, answers<mods::SearchResult>),
    runtime_cmd("mods_project", mods_project, kModeProject, answers<mods::ProjectVersions>),
    runtime_cmd("mods_install", mods_install, kModeProject, answers<mods::InstallPlanReply>),
    runtime_cmd("mods_update", mods_update, kModeProject, kNull),
    runtime_cmd("mods_updates", mods_updates, kModeId, answers<std::vector<mods::ModUpdate>, mods::ModUpdatesCodec>),
    runtime_cmd("mods_set_version", mods_set_version, kModsSetVersion, kNull),
    runtime_cmd("mods_set_enabled", mods_set_enabled, kModsSetEnabled, kNull),
    runtime_cmd("mods_remove", mods_remove, kModeProject, answers<std::vector<std::string>>),
    runtime_cmd("mods_import_sources", mods_import_sources, kModeId, answers<std::vector<mods::ModsImportSource>>),

    blocking_cmd("mods_force_import", mods_force_import, kModePaths, answers<mods::CopiedJars>),
    blocking_cmd("set_active_account", cmd_set_active_account, kAccount, kNull),
    blocking_cmd("add_offline_account", cmd_add_offline_account, kUsername, answers<accounts::Account>),
    blocking_cmd("remove_account", cmd_remove_account, kAccount, kNull),
    blocking_cmd("get_playtime", cmd_get_playtime, kModeId, answers<std::uint64_t>),
    blocking_cmd("get_install_status", cmd_get_install_status, kModeId, answers<InstallStatus>),
    blocking_cmd("uninstall", uninstall, kModeId, kNull),
    blocking_cmd("packs_sources", packs_sources, kModeKind, answers<std::vector<packs::PackEntry>>),
    blocking_cmd("packs_import", packs_import, kPacksImport, answers<packs::ImportResult>),
    blocking_cmd("get_options_sources", get_options_sources, kModeId, answers<std::vector<packs::OptionsSource>>),
    blocking_cmd("import_options", import_options, kImportOptions, kNull),
    blocking_cmd("set_mode_order", cmd_set_mode_order, kOrder, kNull),
    blocking_cmd("set_settings", cmd_set_settings, kSettings, answers<Settings>),
    blocking_cmd("purge_data", cmd_purge_data, {}, kNull),
});

const std::array<CommandInfo, kCommands.size()> kInfos = [] {
    std::array<CommandInfo, kCommands.size()> infos{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) infos[i] = kCommands[i].info;
    return infos;
}();

const Entry* find_entry(std::string_view name) {
    auto it = std::find_if(kCommands.begin(), kCommands.end(), [&](const Entry& e) { return e.info.name == name; });
    return it == kCommands.end() ? nullptr : &*it;
}

Task<void> run_and_reply(std::function<void(bool, std::string)> reply, Task<CommandResult> work) {
    CommandResult result;
    try {
        result = co_await std::move(work);
    } catch (const std::exception& e) {
        result = CommandResult::failed("internal", e.what());
    } catch (...) {
        result = CommandResult::failed("internal", "unknown failure");
    }
    send_reply(reply, result);
}

}  // namespace

std::span<const CommandInfo> command_table() { return kInfos; }

std::optional<Way> command_way(std::string_view name) {
    if (const Entry* e = find_entry(name)) return e->info.way;
    return std::nullopt;
}

void send_reply(const std::function<void(bool, std::string)>& reply, const CommandResult& result) {
    if (reply) reply(result.is_ok(), result.json());
}

void answer_later(App& app, std::function<void(bool, std::string)> reply, Task<CommandResult> work,
                  std::string name) {
    app.spawn(run_and_reply(std::move(reply), std::move(work)), std::move(name));
}

bool invoke_handler(const std::shared_ptr<App>& app, Call& call) {
    const Entry* entry = find_entry(call.command);
    if (!entry) return false;
    auto state = app->state();
    if (!state) {
        send_reply(call.reply, CommandResult::failed("internal", "the application state is not ready"));
        return true;
    }
    Args args(entry->info.name, call.args, entry->info.args);
    if (entry->info.way == Way::Inline) {
        send_reply(call.reply, entry->inline_fn(*app, *state, args));
        return true;
    }
    answer_later(*app, call.reply, entry->task_fn(app, std::move(state), std::move(args)), std::string(entry->info.name));
    return true;
}

}  // namespace corv::app
