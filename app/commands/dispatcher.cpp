/*
 * Turns a command name and its argument text into one reply, through a table of rows. The makers
 * inline_cmd, runtime_cmd and blocking_cmd wrap a typed body in a run function that reads the
 * declared keys first and calls the body only when they all fit. invoke_handler finds the row and
 * calls run: an inline row replies before run returns, while the other two spawn a task that
 * replies through run_and_reply. The descriptive part of each row is copied once into kInfos,
 * which command_table hands out.
 */
#include "app/commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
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
#include "core/failure.hpp"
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
using Reply = std::function<void(bool, std::string)>;

// A command by the way it runs: a body inline on the main thread, a body on
// the blocking pool, or a task on the runtime. Its parameters after what its
// way gives it are the values of the keys it declares, in their order; what
// it returns is its answer.
template <class T, class... A>
using InlineFn = Answer<T> (*)(MainThreadView, typename A::type...);
template <class T, class... A>
using BlockingFn = Answer<T> (*)(BlockingCall, typename A::type...);
// A task takes shared pointers rather than a view, because it can go on after the call that
// started it has returned.
template <class T, class... A>
using TaskFn = Task<Answer<T>> (*)(std::shared_ptr<App>, StatePtr, typename A::type...);

// ---- inline commands ----

Answer<std::optional<GameStateEvent>> cmd_get_game(MainThreadView view) {
    auto mode = running_mode(view.state.game);
    // No running game is a successful answer that holds an empty optional, not an error.
    if (!mode) return std::optional<GameStateEvent>();
    return std::optional(GameStateEvent{*mode, GameState::Running, false, {}, {}});
}

Answer<modes::FrontendModeList> cmd_get_modes(MainThreadView view) { return get_modes(view.state); }

Answer<accounts::AccountsFile> cmd_get_accounts(MainThreadView view) { return get_accounts(view.state); }

Answer<Settings> cmd_get_settings(MainThreadView view) {
    // Returned by value, so the answer is a copy and holds no reference into the store.
    return view.state.settings.with([](const SettingsStore& store) { return store.settings; });
}

Answer<MemoryBudget> cmd_get_memory_budget(MainThreadView view) { return view.state.memory; }

Answer<std::string> cmd_get_launcher_version(MainThreadView) { return std::string(kLauncherVersion); }

Answer<> cmd_cancel_microsoft_login(MainThreadView view) { return cancel_microsoft_login(view.state); }

Answer<> cmd_open_external(MainThreadView view, std::string url) { return open_external(view.shell, url); }

// ---- runtime commands ----

Task<Answer<>> cmd_open_console(std::shared_ptr<App> app, StatePtr) { co_return co_await open_console(std::move(app)); }

Task<Answer<>> cmd_open_web(std::shared_ptr<App> app, StatePtr, std::string url, std::string title, std::string label) {
    co_return co_await open_web(std::move(app), std::move(url), std::move(title), std::move(label));
}

// Asks the running game to stop and answers at once; the stopped state
// follows from the game's exit.
Task<Answer<>> cmd_stop_game(std::shared_ptr<App>, StatePtr state) {
    stop_running_game(state->game);
    co_return Answer<>();
}

Task<Answer<>> cmd_purge_data(std::shared_ptr<App> app, StatePtr) { co_return co_await purge_data(std::move(app)); }

Task<Answer<server::ServerPing>> cmd_ping_mode(std::shared_ptr<App>, StatePtr state, std::string mode_id) {
    co_return co_await ping_mode(std::move(state), std::move(mode_id));
}

Task<Answer<accounts::DeviceCodePrompt>> cmd_begin_microsoft_login(std::shared_ptr<App> app, StatePtr state) {
    co_return co_await begin_microsoft_login(std::move(app), std::move(state));
}

// ---- blocking commands ----

Answer<std::uint64_t> cmd_get_playtime(BlockingCall call, std::string mode_id) {
    return get_playtime_blocking(call.state, mode_id);
}

Answer<> cmd_set_mode_order(BlockingCall call, std::vector<std::string> order) {
    return set_mode_order_blocking(call.state, order);
}

Answer<Settings> cmd_set_settings(BlockingCall call, Settings settings) { return save_settings_blocking(call.app, settings); }

Answer<> cmd_set_active_account(BlockingCall call, Uuid uuid) { return set_active_account_blocking(call.state, uuid); }
Answer<accounts::Account> cmd_add_offline_account(BlockingCall call, std::string username) {
    return add_offline_account_blocking(call.state, username);
}
Answer<> cmd_remove_account(BlockingCall call, Uuid uuid) { return remove_account_blocking(call.state, uuid); }

// ---- the table ----

// One command: its row of the contract, and how a call of it is taken.
struct Entry {
    // The longest list, kModsSearch, has exactly five keys. entry checks the limit at compile
    // time, so a command with six keys needs a higher number here.
    static constexpr std::size_t kMaxArgs = 5;

    // A view without ownership: the rows of kCommands pass string literals, which last as long as
    // the program.
    std::string_view name;
    Way way = Way::Inline;
    std::array<ArgSpec, kMaxArgs> args{};
    // How many leading elements of args are real. A row with kModeKind has 2 and leaves the other
    // three specs empty, so readers must stop at this count.
    std::size_t arg_count = 0;
    json::DescribeFn answer = nullptr;
    // Reads the call's arguments as declared, runs the command and replies.
    std::function<void(const std::shared_ptr<App>&, StatePtr, Args, const Reply&)> run;
};

// The shape of an answer of `T`: null for an answer of nothing.
template <class T>
constexpr json::DescribeFn kAnswerShape = &json::describe<T>;
template <>
constexpr json::DescribeFn kAnswerShape<void> = &json::describe<std::nullptr_t>;

// Callers name T themselves, as in entry<T>(...): it appears in none of the parameters once the
// body is wrapped in run, and it is needed to choose the answer's shape. The key types A are
// deduced from keys.
template <class T, class... A>
Entry entry(std::string_view name, Way way, const ArgList<A...>& keys,
            std::function<void(const std::shared_ptr<App>&, StatePtr, Args, const Reply&)> run) {
    static_assert(sizeof...(A) <= Entry::kMaxArgs);
    Entry e{name, way, {}, sizeof...(A), kAnswerShape<T>, std::move(run)};
    std::copy(keys.specs.begin(), keys.specs.end(), e.args.begin());
    return e;
}

// Takes its parameters by value so that the coroutine's frame owns them; the row's run function
// may have returned long before the body finishes. Refused arguments end the task with a
// Rejection, and fn is not called.
template <class T, class... A>
Task<CommandResult> read_then_run(TaskFn<T, A...> fn, ArgList<A...> keys, std::shared_ptr<App> app, StatePtr state,
                                  Args args) {
    auto values = args.read(keys);
    if (!values) co_return std::move(values).error();
    // apply spreads the tuple into fn's parameters, moving each value out, so values is spent
    // after this call. The Answer that comes back is converted to a CommandResult, which writes it
    // as JSON.
    co_return co_await std::apply([&](auto&... v) { return fn(std::move(app), std::move(state), std::move(v)...); },
                                  *values);
}

// Arguments are read before the pool is involved, so a refused call queues no blocking work.
template <class T, class... A>
Task<CommandResult> read_then_block(BlockingFn<T, A...> fn, ArgList<A...> keys, std::shared_ptr<App> app,
                                    StatePtr state, Args args) {
    auto values = args.read(keys);
    if (!values) co_return std::move(values).error();
    // Built from the objects that app and state own. Both pointers stay in this frame, and unlike
    // in read_then_run they are not moved away, because the body on the pool works with these
    // objects.
    BlockingCall call{*app, *state};
    co_return co_await on_blocking_pool(
        [&] { return std::apply([&](auto&... v) { return fn(call, std::move(v)...); }, *values); });
}

// T is deduced from the body's return type and A from keys alone, since typename A::type cannot be
// deduced from. A row without keys therefore has an empty A, and its body must take nothing but
// the view.
template <class T, class... A>
Entry inline_cmd(std::string_view name, InlineFn<T, A...> fn, ArgList<A...> keys = {}) {
    return entry<T>(name, Way::Inline, keys,
                    [fn, keys](const std::shared_ptr<App>& app, StatePtr state, Args args, const Reply& reply) {
                        // Read, run and reply happen in one go on the calling thread, so a slow
                        // body here would hold up the caller.
                        auto values = args.read(keys);
                        if (!values) return send_reply(reply, std::move(values).error());
                        MainThreadView view{app->shell(), *state};
                        send_reply(reply, std::apply([&](auto&... v) { return fn(view, std::move(v)...); }, *values));
                    });
}

template <class T, class... A>
Entry runtime_cmd(std::string_view name, TaskFn<T, A...> fn, ArgList<A...> keys = {}) {
    return entry<T>(name, Way::Runtime, keys,
                    [name, fn, keys](const std::shared_ptr<App>& app, StatePtr state, Args args, const Reply& reply) {
                        // The task gets its own copies of app, reply and the name, so nothing in
                        // it depends on the references this lambda received.
                        answer_later(*app, reply, read_then_run(fn, keys, app, std::move(state), std::move(args)),
                                     std::string(name));
                    });
}

template <class T, class... A>
Entry blocking_cmd(std::string_view name, BlockingFn<T, A...> fn, ArgList<A...> keys = {}) {
    return entry<T>(name, Way::Blocking, keys,
                    [name, fn, keys](const std::shared_ptr<App>& app, StatePtr state, Args args, const Reply& reply) {
                        // Differs from a runtime row only in read_then_block: the task itself
                        // still runs on the runtime, and just the body goes to the pool.
                        answer_later(*app, reply, read_then_block(fn, keys, app, std::move(state), std::move(args)),
                                     std::string(name));
                    });
}

// A body's thread is its type: one written for the blocking pool does not
// fit an inline row.
static_assert(!std::is_convertible_v<decltype(&cmd_get_playtime), InlineFn<std::uint64_t, Arg<std::string>>>);

// The argument keys: what the commands take, and what the contract gives the front-end.
constexpr auto kModeId = arg_list(arg<std::string>("modeId"));
constexpr auto kModeProject = arg_list(arg<std::string>("modeId"), arg<std::string>("project"));
// Names its codec instead of using the default one for Uuid, so the rows that share this list
// accept the same text forms of an account's UUID.
constexpr auto kAccount = arg_list(arg<Uuid, json::AccountUuidCodec>("uuid"));
constexpr auto kModePaths = arg_list(arg<std::string>("modeId"), arg<std::vector<std::string>>("paths"));
constexpr auto kModeKind = arg_list(arg<std::string>("modeId"), arg<packs::PackKind>("kind"));
constexpr auto kPacksImport =
    arg_list(arg<std::string>("modeId"), arg<packs::PackKind>("kind"), arg<std::vector<std::string>>("paths"));
constexpr auto kImportOptions = arg_list(arg<std::string>("modeId"), arg<std::string>("path"));
// Only category may be left out: absent and null both give an empty optional. A call without
// offset, for example, is refused.
constexpr auto kModsSearch = arg_list(arg<std::string>("modeId"), arg<std::string>("query"),
                                      arg<std::optional<std::string>>("category"), arg<std::string>("sort"),
                                      arg<std::uint32_t>("offset"));
constexpr auto kModsSetEnabled = arg_list(arg<std::string>("modeId"), arg<std::string>("project"), arg<bool>("enabled"));
constexpr auto kModsSetVersion =
    arg_list(arg<std::string>("modeId"), arg<std::string>("project"), arg<std::string>("version"));
constexpr auto kUrl = arg_list(arg<std::string>("url"));
// Keys must stand in the order of the body's parameters. All three are strings, so swapping title
// and label here would still compile, and cmd_open_web would get each in the other's place.
constexpr auto kOpenWeb = arg_list(arg<std::string>("url"), arg<std::string>("title"), arg<std::string>("label"));
constexpr auto kUsername = arg_list(arg<std::string>("username"));
constexpr auto kOrder = arg_list(arg<std::vector<std::string>>("order"));
constexpr auto kSettings = arg_list(arg<Settings>("settings"));

// The maker must suit the body's signature, or the row does not compile. This table must stay
// above kInfos, which reads it during its own initialization: such objects in one file are
// initialized in the order of their definitions.
const auto kCommands = std::to_array<Entry>({
    runtime_cmd("play", start_play, kModeId),
    runtime_cmd("install", start_install, kModeId),
    runtime_cmd("repair", start_repair, kModeId),
    inline_cmd("get_game", cmd_get_game),
    inline_cmd("get_modes", cmd_get_modes),
    inline_cmd("get_accounts", cmd_get_accounts),
    inline_cmd("get_settings", cmd_get_settings),
    inline_cmd("get_memory_budget", cmd_get_memory_budget),
    inline_cmd("get_launcher_version", cmd_get_launcher_version),
    inline_cmd("cancel_microsoft_login", cmd_cancel_microsoft_login),
    inline_cmd("open_external", cmd_open_external, kUrl),

    runtime_cmd("open_console", cmd_open_console),
    runtime_cmd("open_web", cmd_open_web, kOpenWeb),
    runtime_cmd("stop_game", cmd_stop_game),
    runtime_cmd("begin_microsoft_login", cmd_begin_microsoft_login),
    runtime_cmd("get_corvath_account", get_corvath_account, kAccount),
    runtime_cmd("get_mode_news", get_mode_news, kModeId),
    runtime_cmd("get_feed", get_feed),
    runtime_cmd("get_player_counts", get_player_counts),
    runtime_cmd("get_discord_online", get_discord_online),
    runtime_cmd("ping_mode", cmd_ping_mode, kModeId),
    runtime_cmd("mods_overview", mods_overview, kModeId),
    runtime_cmd("mods_search", mods_search, kModsSearch),
    runtime_cmd("mods_project", mods_project, kModeProject),
    runtime_cmd("mods_install", mods_install, kModeProject),
    runtime_cmd("mods_update", mods_update, kModeProject),
    runtime_cmd("mods_updates", mods_updates, kModeId),
    runtime_cmd("mods_set_version", mods_set_version, kModsSetVersion),
    runtime_cmd("mods_set_enabled", mods_set_enabled, kModsSetEnabled),
    runtime_cmd("mods_remove", mods_remove, kModeProject),
    runtime_cmd("mods_import_sources", mods_import_sources, kModeId),

    runtime_cmd("mods_force_import", mods_force_import, kModePaths),
    blocking_cmd("set_active_account", cmd_set_active_account, kAccount),
    blocking_cmd("add_offline_account", cmd_add_offline_account, kUsername),
    blocking_cmd("remove_account", cmd_remove_account, kAccount),
    blocking_cmd("get_playtime", cmd_get_playtime, kModeId),
    blocking_cmd("get_install_status", get_install_status, kModeId),
    runtime_cmd("uninstall", uninstall, kModeId),
    runtime_cmd("packs_sources", packs_sources, kModeKind),
    runtime_cmd("packs_import", packs_import, kPacksImport),
    blocking_cmd("get_options_sources", get_options_sources, kModeId),
    runtime_cmd("import_options", import_options, kImportOptions),
    blocking_cmd("set_mode_order", cmd_set_mode_order, kOrder),
    blocking_cmd("set_settings", cmd_set_settings, kSettings),
    runtime_cmd("purge_data", cmd_purge_data),
});

const std::array<CommandInfo, kCommands.size()> kInfos = [] {
    std::array<CommandInfo, kCommands.size()> infos{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
        // A reference, not a copy: the span made below points into this row's args array and has
        // to stay valid after the loop.
        const Entry& e = kCommands[i];
        // The span ends at arg_count, so get_modes shows no keys and mods_search shows five,
        // without the unused specs.
        infos[i] = CommandInfo{e.name, e.way, std::span<const ArgSpec>(e.args.data(), e.arg_count), e.answer};
    }
    return infos;
}();

// Compares names exactly and returns the first match, so a second row with the same name would
// never be reached. The pointer leads into the constant table and stays valid; an unknown name
// gives null.
const Entry* find_entry(std::string_view name) {
    auto it = std::find_if(kCommands.begin(), kCommands.end(), [&](const Entry& e) { return e.name == name; });
    return it == kCommands.end() ? nullptr : &*it;
}

// Takes reply and work by value, to keep both in the frame until the work is done.
Task<void> run_and_reply(std::function<void(bool, std::string)> reply, Task<CommandResult> work) {
    std::optional<CommandResult> result;
    try {
        result.emplace(co_await std::move(work));
    } catch (...) {
        // An exception from the work becomes an `internal` failure, so the front-end still gets an
        // answer to its call.
        result.emplace(CommandError{"internal", exception_text(std::current_exception())});
    }
    // Placed after the try block, so an exception thrown by the reply itself is not caught and
    // answered a second time.
    send_reply(reply, *result);
}

}  // namespace

std::span<const CommandInfo> command_table() { return kInfos; }

std::optional<Way> command_way(std::string_view name) {
    if (const Entry* e = find_entry(name)) return e->way;
    return std::nullopt;
}

// The flag is true only for a result of kind Ok. Failures and rejections both send false, and the
// JSON tells them apart: an object for a CommandError, a string for a Rejection. An empty reply
// function is skipped.
void send_reply(const std::function<void(bool, std::string)>& reply, const CommandResult& result) {
    if (reply) reply(result.is_ok(), result.json());
}

// Returns without waiting for the work; the reply comes from the spawned task.
void answer_later(App& app, std::function<void(bool, std::string)> reply, Task<CommandResult> work,
                  std::string name) {
    app.spawn(run_and_reply(std::move(reply), std::move(work)), std::move(name));
}

bool invoke_handler(const std::shared_ptr<App>& app, Call& call) {
    const Entry* entry = find_entry(call.command);
    if (!entry) return false;
    auto state = app->state();
    // Checked before run, since the rows dereference state without a check of their own.
    if (!state) {
        send_reply(call.reply, CommandError{"internal", "the application state is not ready"});
        return true;
    }
    // The text is parsed here, before the row runs, and text that is no JSON object counts as one
    // without keys. With `[]`, get_modes still works, while play is refused because modeId is
    // missing.
    entry->run(app, std::move(state), Args(entry->name, call.args), call.reply);
    return true;
}

}  // namespace corv::app
