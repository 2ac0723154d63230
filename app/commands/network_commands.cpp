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
namespace {

// The core's answer as the command's: its JSON, or its error.
template <class T, class ToJson>
CommandResult answer_with(const Result<T>& result, ToJson to_json) {
    if (!result) return CommandResult::failed(result.error());
    return CommandResult::ok(to_json(*result));
}

std::string compact(const auto& record) { return json::to_compact(record); }

}  // namespace

Task<CommandResult> get_mode_news(std::shared_ptr<App>, std::shared_ptr<AppState> state, std::string mode_id) {
    auto mode = require_mode(*state, mode_id);
    if (!mode) co_return mode.error();
    Launcher& launcher = state->launcher;
    auto news = co_await server::fetch_mode_news(launcher.network.http, launcher.network.endpoints.api_base,
                                                 server::news_tag(*mode));
    co_return answer_with(news, [](const server::ModeNews& n) { return compact(n); });
}

Task<CommandResult> get_feed(std::shared_ptr<App>, std::shared_ptr<AppState> state) {
    Launcher& launcher = state->launcher;
    auto items = co_await server::fetch_feed(launcher.network.http, launcher.network.endpoints.api_base);
    co_return answer_with(items, server::feed_json);
}

Task<CommandResult> get_player_counts(std::shared_ptr<App>, std::shared_ptr<AppState> state) {
    Launcher& launcher = state->launcher;
    auto answer = co_await server::fetch_players(launcher.network.http, launcher.network.endpoints.api_base);
    // The modes as they are once the answer is in, so a refresh meanwhile counts.
    co_return answer_with(answer, [&](const server::PlayersResponse& a) {
        return compact(server::player_counts(a, state->list_modes()));
    });
}

Task<CommandResult> get_discord_online(std::shared_ptr<App>, std::shared_ptr<AppState> state) {
    Launcher& launcher = state->launcher;
    auto count = co_await server::fetch_discord_online(launcher.network.http, launcher.discord_api_base);
    co_return answer_with(count, [](std::uint32_t n) { return std::to_string(n); });
}

Task<CommandResult> get_corvath_account(std::shared_ptr<App>, std::shared_ptr<AppState> state, Uuid uuid) {
    auto account = state->accounts.with([&](const accounts::AccountStore& store) -> std::optional<accounts::Account> {
        for (const accounts::Account& a : store.file.accounts)
            if (a.uuid == uuid) return a;
        return std::nullopt;
    });
    if (!account) co_return CommandResult::failed("unknown_account", "no account " + uuid.to_string());
    if (account->kind == AccountKind::Offline)
        co_return CommandResult::ok(server::corvath_account_json(server::CorvathAccount::offline()));
    Launcher& launcher = state->launcher;
    auto result = co_await server::load_network_account(launcher.network, launcher.microsoft_session(), uuid);
    co_return answer_with(result, server::corvath_account_json);
}

}  // namespace corv::app
