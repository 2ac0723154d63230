// The number of the network's Discord members online, as the public invite
// API reports it for the network's invite (no Discord credentials).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::server {

// The network's invite code: its name in lower case.
inline constexpr std::string_view kDiscordInviteCode = "corvath";

struct Invite {
    std::optional<std::uint32_t> approximate_presence_count;
};

// The approximate presence count of the invite, 0 when the answer has none.
// `discord_api` is the API's origin, without a trailing slash.
Task<Result<std::uint32_t>> fetch_discord_online(HttpClient client, std::string discord_api);

}  // namespace corv::server

template <>
struct corv::json::Record<corv::server::Invite> {
    using T = corv::server::Invite;
    static constexpr std::string_view name = "Invite";
    static constexpr auto fields =
        std::make_tuple(optional("approximate_presence_count", &T::approximate_presence_count));
};
