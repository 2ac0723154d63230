// The launcher's sign-in to the network's API for a Microsoft account, and the
// player's network profile behind it.
//
// The handshake proves that the launcher holds the player's game session: the
// API hands out a challenge (`serverId`), the launcher joins that "server" at
// the game's session server with the game access token, then asks the API for
// a session for the player's name and the same `serverId`. The session token
// it gets reads `/launcher/me`.
//
// Per account, in memory only: the token until shortly before it lapses, a
// not-a-member answer for five minutes, and after failed handshakes a back-off
// (120 s doubling up to 30 min) during which nothing is sent. Tokens are never
// logged, written to disk or put into an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/accounts/microsoft_clock.hpp"
#include "core/accounts/microsoft_session.hpp"
#include "core/accounts/uuid.hpp"
#include "core/error.hpp"
#include "core/json/json.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/task.hpp"
#include "core/server/profile.hpp"

namespace corv {

namespace server {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kNotMemberMemo{300};
inline constexpr std::chrono::seconds kTokenMargin{60};
inline constexpr std::chrono::seconds kFirstBackoff{120};
inline constexpr std::chrono::seconds kMaxBackoff{1800};

// What the last handshake left for an account.
struct NoSession {};
struct NotMember {
    Instant until;
};
struct SessionToken {
    std::string token;  // sent only as a bearer token
    Instant expires_at;
};
using NetworkSessionState = std::variant<NoSession, NotMember, SessionToken>;

struct NetworkSession {
    NetworkSessionState state;
    std::optional<Instant> retry_at;  // before it, nothing is sent for the account
    std::uint32_t failures = 0;       // consecutive, saturating
};

// One account's session behind its own asynchronous lock, held for a whole
// handshake so that concurrent calls reuse its outcome.
struct NetworkSessionCell {
    AsyncMutex lock;
    NetworkSession session;
};

// What `cached_network_session` finds: a refusal (back-off), a remembered
// not-a-member answer, a usable token, or that a handshake is needed.
struct HandshakeNeeded {};
struct MemberToken {
    std::string token;
};
using CachedSession = std::variant<CoreError, NotMember, MemberToken, HandshakeNeeded>;

// Decides what a call can use without a handshake, at `now`. The cell's lock is held.
CachedSession cached_network_session(const NetworkSession& session, Instant now);

// Books one failure and arms the back-off from `now`; drops any token.
void record_network_failure(NetworkSession& session, Instant now);

// The back-off after the n-th consecutive failure (n >= 1).
std::chrono::seconds network_backoff(std::uint32_t failures);

// Records exchanged with the servers.
struct Challenge {
    std::string serverId;
};
struct GameProfile {
    std::string id;
    std::string name;
};
struct Opened {
    std::string token;
    std::uint64_t expiresIn = 0;
};
struct MeResponse {
    CorvathProfile player;
};
struct ErrorAnswer {
    std::optional<std::string> error;
};

}  // namespace server

// The network's API with the session cells of every account, held by the core
// context. The map's lock is short: held only to find, add or drop a cell.
struct NetworkContext {
    NetworkEndpoints endpoints;
    HttpClient http;
    // The monotonic clock of the cells' instants.
    std::shared_ptr<accounts::SignInClock> clock = accounts::system_sign_in_clock();
    std::mutex sessions_mutex;  // "network sessions"
    std::map<Uuid, std::shared_ptr<server::NetworkSessionCell>> sessions;
};

namespace server {

// The account's cell, added empty on first use.
std::shared_ptr<NetworkSessionCell> network_session_slot(NetworkContext& network, const Uuid& account);

// Drops the account's cell; a call in flight finishes on the cell it holds.
void forget_network_session(NetworkContext& network, const Uuid& account);

// The network account of a Microsoft account: `notMember`, or `member` with
// the profile. The game access token comes from `microsoft` (refreshed there
// when close to expiry). `network` must outlive the task.
Task<Result<CorvathAccount>> load_network_account(NetworkContext& network, accounts::MicrosoftSession microsoft,
                                                  Uuid account);

}  // namespace server
}  // namespace corv

template <>
struct corv::json::Record<corv::server::Challenge> {
    using T = corv::server::Challenge;
    static constexpr std::string_view name = "Challenge";
    static constexpr auto fields = std::make_tuple(required("serverId", &T::serverId));
};

template <>
struct corv::json::Record<corv::server::GameProfile> {
    using T = corv::server::GameProfile;
    static constexpr std::string_view name = "Profile";
    static constexpr auto fields = std::make_tuple(required("id", &T::id), required("name", &T::name));
};

template <>
struct corv::json::Record<corv::server::Opened> {
    using T = corv::server::Opened;
    static constexpr std::string_view name = "Opened";
    static constexpr auto fields = std::make_tuple(required("token", &T::token), required("expiresIn", &T::expiresIn));
};

template <>
struct corv::json::Record<corv::server::MeResponse> {
    using T = corv::server::MeResponse;
    static constexpr std::string_view name = "MeResponse";
    static constexpr auto fields = std::make_tuple(required("player", &T::player));
};

template <>
struct corv::json::Record<corv::server::ErrorAnswer> {
    using T = corv::server::ErrorAnswer;
    static constexpr std::string_view name = "ErrorAnswer";
    static constexpr auto fields = std::make_tuple(optional("error", &T::error));
};
