/*
 * Asks for the invite with its counts and reduces the answer to one number.
 */
#include "core/server/discord.hpp"

#include "core/server/api.hpp"

namespace corv::server {

Task<Result<std::uint32_t>> fetch_discord_online(HttpClient client, std::string discord_api) {
    std::string url = discord_api + "/api/v10/invites/" + std::string(kDiscordInviteCode);
    // Discord's answers have no `success` envelope.
    QueryPairs query{{"with_counts", "true"}};
    auto invite = co_await get_record<Invite>(std::move(client), std::move(url), std::move(query));
    if (!invite) co_return std::move(invite).error();
    // A failed request stays an error, so 0 means a count of zero or none.
    co_return invite->approximate_presence_count.value_or(0);
}

}  // namespace corv::server
