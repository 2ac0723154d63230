#include "app/commands/network_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/commands/checks.hpp"
#include "core/accounts/accounts.hpp"
#include "core/launcher/launcher.hpp"
#include "core/server/account.hpp"
#include "core/server/discord.hpp"
#include "core/server/feed.hpp"
#include "core/server/news.hpp"
#include "core/server/players.hpp"

namespace corv::app {
Task<CommandResult> get_mode_news(std::shared_ptr<App>, std::shared_ptr<AppState> state, Args args) {
    auto mode_id = args.get<std::string>("modeId");
    if (!mode_id) co_return mode_id.error();
    auto mode = require_mode(*state, *mode_id);
    if (!mode) co_return mode.error();
    std::shared_ptr<Launcher> launcher = state->launcher;
    if (!launcher) co_return no_core_context(args);
    auto news = co_await server::fetch_mode_news(launcher->network.http, launcher->network.endpoints.api_base,
                                                 server::news_tag(*mode));
    if (!news) co_return CommandResult::failed(news.error());
    co_return CommandResult::ok(json::to_compact(*news));
}

Task<CommandResult> get_feed(std::shared_ptr<App>, std::shared_ptr<AppState> state, Args args) {
    std::shared_ptr<Launcher> launcher = state->launcher;
    if (!launcher) co_return no_core_context(args);
    auto items = co_await server::fetch_feed(launcher->network.http, launcher->network.endpoints.api_base);
    if (!items) co_return CommandResult::failed(items.error());
    co_return CommandResult::ok(server::feed_json(*items));
}

Task<CommandResult> get_player_counts(std::shared_ptr<App>, std::shared_ptr<AppState> state, Args args) {
    std::shared_ptr<Launcher> launcher = state->launcher;
    if (!launcher) co_return no_core_context(args);
    auto answer = co_await server::fetch_players(launcher->network.http, launcher->network.endpoints.api_base);
    if (!answer) co_return CommandResult::failed(answer.error());
    // The modes as they are once the answer is in, so a refresh meanwhile counts.
    co_return CommandResult::ok(json::to_compact(server::player_counts(*answer, state->list_modes())));
}

Task<CommandResult> get_discord_online(std::shared_ptr<App>, std::shared_ptr<AppState> state, Args args) {
    std::shared_ptr<Launcher> launcher = state->launcher;
    if (!launcher) co_return no_core_context(args);
    auto count = co_await server::fetch_discord_online(launcher->network.http, launcher->discord_api_base);
    if (!count) co_return CommandResult::failed(count.error());
    co_return CommandResult::ok(std::to_string(*count));
}

Task<CommandResult> get_corvath_account(std::shared_ptr<App>, std::shared_ptr<AppState> state, Args args) {
    auto uuid = args.get<Uuid, json::AccountUuidCodec>("uuid");
    if (!uuid) co_return uuid.error();
    auto account = state->accounts.with([&](const accounts::AccountStore& store) -> std::optional<accounts::Account> {
        for (const accounts::Account& a : store.file.accounts)
            if (a.uuid == *uuid) return a;
        return std::nullopt;
    });
    if (!account) co_return CommandResult::failed("unknown_account", "no account " + uuid->to_string());
    if (account->kind == AccountKind::Offline)
        co_return CommandResult::ok(server::corvath_account_json(server::CorvathAccount::offline()));
    std::shared_ptr<Launcher> launcher = state->launcher;
    if (!launcher) co_return no_core_context(args);
    auto result = co_await server::load_network_account(launcher->network, launcher->microsoft_session(), *uuid);
    if (!result) co_return CommandResult::failed(result.error());
    co_return CommandResult::ok(server::corvath_account_json(*result));
}

}  // namespace corv::app
