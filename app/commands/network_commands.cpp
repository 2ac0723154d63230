/*
 * Each command takes what it needs from the application state, awaits one server call and hands
 * back its answer or its error. Checks against local state, such as a listed mode or a known
 * account, come before the request. Player counts also go back to the state afterwards, to match
 * the answer with the modes.
 */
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

Task<Answer<server::ModeNews>> get_mode_news(std::shared_ptr<App>, std::shared_ptr<AppState> state, std::string mode_id) {
    auto mode = require_mode(*state, mode_id);
    if (!mode) co_return mode.error();
    // This reference outlives the wait because the coroutine keeps its own `state` pointer, taken
    // by value; a parameter taken by reference would not give that.
    Launcher& launcher = state->launcher;
    co_return co_await server::fetch_mode_news(launcher.network.http, launcher.network.endpoints.api_base,
                                               server::news_tag(*mode));
}

Task<Answer<std::vector<server::FeedItem>>> get_feed(std::shared_ptr<App>, std::shared_ptr<AppState> state) {
    Launcher& launcher = state->launcher;
    co_return co_await server::fetch_feed(launcher.network.http, launcher.network.endpoints.api_base);
}

Task<Answer<server::PlayerCounts>> get_player_counts(std::shared_ptr<App>, std::shared_ptr<AppState> state) {
    Launcher& launcher = state->launcher;
    auto answer = co_await server::fetch_players(launcher.network.http, launcher.network.endpoints.api_base);
    if (!answer) co_return answer.error();
    // The modes as they are once the answer is in, so a refresh meanwhile counts.
    co_return server::player_counts(*answer, state->list_modes());
}

Task<Answer<std::uint32_t>> get_discord_online(std::shared_ptr<App>, std::shared_ptr<AppState> state) {
    Launcher& launcher = state->launcher;
    // The base address here is the launcher's `discord_api_base`, not the network's `api_base`
    // that the feed and the news use.
    co_return co_await server::fetch_discord_online(launcher.network.http, launcher.discord_api_base);
}

Task<Answer<server::CorvathAccount>> get_corvath_account(std::shared_ptr<App>, std::shared_ptr<AppState> state,
                                                         Uuid uuid) {
    // Returns a copy of the account, so nothing below points into the store once `with` has ended.
    // The return type is spelled out because the two returns, an account and `nullopt`, would not
    // deduce to one type.
    auto account = state->accounts.with([&](const accounts::AccountStore& store) -> std::optional<accounts::Account> {
        for (const accounts::Account& a : store.file.accounts)
            if (a.uuid == uuid) return a;
        return std::nullopt;
    });
    if (!account) co_return CommandError{"unknown_account", "no account " + uuid.to_string()};
    // Has to come before the last step, which takes a Microsoft session for the UUID.
    if (account->kind == AccountKind::Offline) co_return server::CorvathAccount::offline();
    Launcher& launcher = state->launcher;
    co_return co_await server::load_network_account(launcher.network, launcher.microsoft_session(), uuid);
}

}  // namespace corv::app
