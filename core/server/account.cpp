/*
 * Signs an account in to the network's API and reads its player profile, keeping what it learns in
 * one cell per account. `load_network_account` drives everything: it takes the cell's lock, asks
 * `cached_network_session` what can be reused, runs `handshake` when nothing can, then reads the
 * profile with the token. Within a handshake each step feeds a later one: the challenge gives the
 * server id, the game profile gives the name, and both go into the final session request. Failed
 * handshakes and repeated token refusals end in `record_network_failure`, which makes later calls
 * fail early until the back-off has passed.
 */
#include "core/server/account.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/server/api.hpp"

namespace corv::server {
namespace {

// Only a `/launcher/me` refusing the token starts the second attempt.
constexpr int kAttempts = 2;
// A lifetime beyond any real token's is cut here so the instant cannot overflow.
constexpr std::uint64_t kLongestLifetimeSecs = std::uint64_t{1} << 32;

// Shown both when the game profile request answers 401 and when the join is refused for a reason
// not recognised.
constexpr const char* kSessionExpired = "La session Microsoft a expiré, reconnecte-toi.";

// A 401 from `/launcher/me` travels as a value, not as a `CoreError`, so that the caller can tell
// "sign in again" from a failure that ends the call.
struct Unauthorized {};
using MeAnswer = std::variant<MeResponse, Unauthorized>;

// What a handshake gives when it succeeds.
struct OpenedSession {
    std::string token;
    // Already shortened by `kTokenMargin`; counted from the moment the handshake ends.
    std::chrono::seconds lifetime;
};
using HandshakeOutcome = std::variant<NotMember, OpenedSession>;

// The token goes only into the header, so an error built from the URL does not carry it.
Request bearer_get(std::string url, const std::string& token) {
    Request request = Request::get(std::move(url));
    request.headers.emplace_back("Authorization", "Bearer " + token);
    return request;
}

Request json_post(std::string url, std::string body) {
    return Request::post(std::move(url), std::move(body), std::string(accounts::kJsonContentType));
}

// `selectedProfile` is sent without dashes: the 36-character text form of a UUID becomes 32
// hexadecimal digits.
std::string join_body(const std::string& access_token, const Uuid& account, const std::string& server_id) {
    std::string profile = account.to_string();
    std::erase(profile, '-');
    json::Writer w;
    w.begin_object();
    w.key("accessToken");
    w.string(access_token);
    w.key("selectedProfile");
    w.string(profile);
    w.key("serverId");
    w.string(server_id);
    w.end_object();
    return w.take();
}

std::string session_body(const std::string& server_id, const std::string& username) {
    json::Writer w;
    w.begin_object();
    w.key("serverId");
    w.string(server_id);
    w.key("username");
    w.string(username);
    w.end_object();
    return w.take();
}

Task<Result<std::string>> challenge(const NetworkContext& network) {
    std::string url = network.endpoints.api_base + "/launcher/auth/challenge";
    Request request;
    request.method = "POST";
    // Copied, not moved: the URL is needed again below if the status is an error.
    request.url = url;
    auto response = co_await send_capped(network.http, std::move(request));
    if (!response) co_return std::move(response).error();
    if (!response->success()) co_return CoreError::http_status(std::move(url), response->status);
    auto answer = read_answer<Challenge>(response->body);
    if (!answer) co_return std::move(answer).error();
    co_return std::move(answer->serverId);
}

// The game profile behind the access token must be the account's own: the
// name it gives is the one the session server knows.
Task<Result<std::string>> game_profile_name(const NetworkContext& network, const std::string& access_token,
                                            const Uuid& account) {
    const std::string& url = network.endpoints.game_profile;
    auto response = co_await send_capped(network.http, bearer_get(url, access_token));
    if (!response) co_return std::move(response).error();
    // 401 and 404 have messages of their own, so they must be tested before the general status
    // check, which would catch them too.
    if (response->status == 401) co_return CoreError::account(kSessionExpired);
    if (response->status == 404) co_return CoreError::account("Aucun profil Minecraft Java sur ce compte Microsoft.");
    if (!response->success()) co_return CoreError::http_status(url, response->status);
    auto profile = read_answer<GameProfile>(response->body);
    if (!profile) co_return std::move(profile).error();
    // The ids are compared as parsed values, not as text; an id that does not parse is treated
    // like one of another account.
    auto id = Uuid::parse(profile->id);
    if (!id || *id != account)
        co_return CoreError::account("La session Microsoft ne correspond plus à ce compte, reconnecte-le.");
    co_return std::move(profile->name);
}

Task<Result<Unit>> join(const NetworkContext& network, const std::string& access_token, const Uuid& account,
                        const std::string& server_id) {
    const std::string& url = network.endpoints.session_join;
    auto response = co_await send_capped(network.http, json_post(url, join_body(access_token, account, server_id)));
    if (!response) co_return std::move(response).error();
    if (response->success()) co_return Unit{};
    // Rate limiting and server errors say nothing about the account, so they are reported as plain
    // HTTP failures rather than as a session to renew.
    if (response->status == 429 || (response->status >= 500 && response->status <= 599))
        co_return CoreError::http_status(url, response->status);
    // Any other refusal: the session server names the reason, if at all, in `error`.
    ErrorAnswer answer;
    // `read_text` gives a true value on failure. Clearing `error` then makes both comparisons
    // below false, since an empty optional equals no string, and the general message is used.
    if (json::read_text(response->body, answer)) answer.error.reset();
    if (answer.error == "UserBannedException") co_return CoreError::account("Ce compte est banni du multijoueur par Mojang.");
    if (answer.error == "InsufficientPrivilegesException")
        co_return CoreError::account("Le multijoueur est désactivé sur ce compte Xbox.");
    co_return CoreError::account(kSessionExpired);
}

Task<Result<HandshakeOutcome>> open_session(const NetworkContext& network, const std::string& server_id,
                                            const std::string& username) {
    std::string url = network.endpoints.api_base + "/launcher/auth/session";
    auto response = co_await send_capped(network.http, json_post(url, session_body(server_id, username)));
    if (!response) co_return std::move(response).error();
    // Only a 404 whose body names `unknown_player` means the player is not a member. Any other
    // 404, such as one with an unreadable body, falls through to the status check and counts as a
    // failure.
    if (response->status == 404) {
        ErrorAnswer answer;
        if (!json::read_text(response->body, answer) && answer.error == "unknown_player")
            co_return HandshakeOutcome{NotMember{}};
    }
    if (!response->success()) co_return CoreError::http_status(std::move(url), response->status);
    auto opened = read_answer<Opened>(response->body);
    if (!opened) co_return std::move(opened).error();
    // The test before the subtraction keeps the unsigned value from wrapping: 3600 gives 3540,
    // while 60 or less gives 0. A token with lifetime 0 still serves the call that obtained it,
    // but the next lookup finds it expired.
    std::uint64_t secs = opened->expiresIn > static_cast<std::uint64_t>(kTokenMargin.count())
                             ? opened->expiresIn - static_cast<std::uint64_t>(kTokenMargin.count())
                             : 0;
    secs = std::min(secs, kLongestLifetimeSecs);
    co_return HandshakeOutcome{OpenedSession{std::move(opened->token), std::chrono::seconds(secs)}};
}

// Challenge, game session, game profile, join, session; the first failure ends it.
Task<Result<HandshakeOutcome>> handshake(const NetworkContext& network, const accounts::MicrosoftSession& microsoft,
                                         const Uuid& account) {
    // The challenge comes first, so when the API cannot be reached the Microsoft session is not
    // touched and no request goes to the game's servers.
    auto server_id = co_await challenge(network);
    if (!server_id) co_return std::move(server_id).error();
    auto access_token = co_await accounts::ensure_microsoft_session(microsoft, account);
    if (!access_token) co_return std::move(access_token).error();
    auto username = co_await game_profile_name(network, *access_token, account);
    if (!username) co_return std::move(username).error();
    auto joined = co_await join(network, *access_token, account, *server_id);
    if (!joined) co_return std::move(joined).error();
    co_return co_await open_session(network, *server_id, *username);
}

Task<Result<MeAnswer>> read_me(const NetworkContext& network, const std::string& token) {
    std::string url = network.endpoints.api_base + "/launcher/me";
    auto response = co_await send_capped(network.http, bearer_get(url, token));
    if (!response) co_return std::move(response).error();
    // Must precede the general status check, or a refused token would end the call instead of
    // leading to a new handshake.
    if (response->status == 401) co_return MeAnswer{Unauthorized{}};
    if (!response->success()) co_return CoreError::http_status(std::move(url), response->status);
    auto me = read_answer<MeResponse>(response->body);
    if (!me) co_return std::move(me).error();
    co_return MeAnswer{std::move(*me)};
}

}  // namespace

std::chrono::seconds network_backoff(std::uint32_t failures) {
    // 120 s doubled per further failure: from the sixth failure on the cap holds.
    if (failures <= 1) return kFirstBackoff;
    // Failures 1 to 4 give 120, 240, 480 and 960 s; the fifth would give 1920 s, above the cap, so
    // 1800 s is returned. Returning here also keeps the shift below at 3 or less, however large
    // the count.
    if (failures - 1 >= 4) return kMaxBackoff;
    return std::min(kFirstBackoff * (1 << (failures - 1)), kMaxBackoff);
}

CachedSession cached_network_session(const NetworkSession& session, Instant now) {
    // The back-off is tested before the stored state, so it wins over anything the cell holds. All
    // three time limits are exclusive: at the exact instant the entry has already lapsed.
    if (session.retry_at && now < *session.retry_at) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(*session.retry_at - now);
        // The cast drops fractions of a second, so 0.4 s left would read as 0; the message shows
        // at least 1.
        auto secs = std::max<std::int64_t>(left.count(), 1);
        return CoreError::unreachable(fmt::format("compte Corvath : nouvel essai dans {} s", secs));
    }
    if (const auto* memo = std::get_if<NotMember>(&session.state); memo && now < memo->until) return *memo;
    if (const auto* held = std::get_if<SessionToken>(&session.state); held && now < held->expires_at)
        return MemberToken{held->token};
    // Reached with no session, a lapsed memo or a lapsed token alike.
    return HandshakeNeeded{};
}

void record_network_failure(NetworkSession& session, Instant now) {
    session.state = NoSession{};
    // Counted before the delay is computed: a second failure in a row makes the count 2 and the
    // delay 240 s. Stopping at the maximum avoids a wrap to 0, which would bring back the shortest
    // delay.
    if (session.failures < std::numeric_limits<std::uint32_t>::max()) ++session.failures;
    session.retry_at = now + network_backoff(session.failures);
}

std::shared_ptr<NetworkSessionCell> network_session_slot(NetworkContext& network, const Uuid& account) {
    std::lock_guard guard(network.sessions_mutex);
    // `operator[]` inserts a null pointer for a new account; it is filled before the mutex is
    // released, so other callers never see it null.
    auto& cell = network.sessions[account];
    if (!cell) cell = std::make_shared<NetworkSessionCell>();
    return cell;
}

void forget_network_session(NetworkContext& network, const Uuid& account) {
    std::lock_guard guard(network.sessions_mutex);
    // The next call starts with an empty cell, so the back-off and the not-a-member memo go along
    // with the token.
    network.sessions.erase(account);
}

Task<Result<CorvathAccount>> load_network_account(NetworkContext& network, accounts::MicrosoftSession microsoft,
                                                  Uuid account) {
    std::shared_ptr<NetworkSessionCell> cell = network_session_slot(network, account);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string token;
        {
            // Held for the whole handshake: a concurrent call for this account
            // waits here and then reuses its outcome.
            auto guard = co_await cell->lock.lock();
            // Looked up only once the lock is held, since another call may have changed the cell
            // during the wait.
            CachedSession cached = cached_network_session(cell->session, network.clock->monotonic());
            if (auto* refused = std::get_if<CoreError>(&cached)) co_return std::move(*refused);
            if (std::holds_alternative<NotMember>(cached)) co_return CorvathAccount::not_member();
            if (auto* held = std::get_if<MemberToken>(&cached)) {
                token = std::move(held->token);
            } else {
                auto outcome = co_await handshake(network, microsoft, account);
                // Read after the handshake, which may be slow, so that the back-off, memo and
                // token lifetime all start at its end.
                const Instant now = network.clock->monotonic();
                if (!outcome) {
                    record_network_failure(cell->session, now);
                    co_return std::move(outcome).error();
                }
                if (std::holds_alternative<NotMember>(*outcome)) {
                    // The `NotMember` from the handshake has no expiry set; the real one is given
                    // here. This is a valid answer, so it also ends any run of failures.
                    cell->session.state = NotMember{now + kNotMemberMemo};
                    cell->session.failures = 0;
                    cell->session.retry_at.reset();
                    co_return CorvathAccount::not_member();
                }
                auto& opened = std::get<OpenedSession>(*outcome);
                // The copy must come before the move on the next line. `failures` is left alone
                // here: a token counts as a success only once `/launcher/me` has accepted it.
                token = opened.token;
                cell->session.state = SessionToken{std::move(opened.token), now + opened.lifetime};
            }
        }
        // Runs on the local copy of the token with the lock released, so a slow read does not hold
        // up other calls for the account. An error other than 401 is returned without booking a
        // failure, and the cell keeps its token.
        auto me = co_await read_me(network, token);
        if (!me) co_return std::move(me).error();
        // This guard lives until the end of the iteration, so the lock is free again when the next
        // attempt takes it.
        auto guard = co_await cell->lock.lock();
        if (auto* answer = std::get_if<MeResponse>(&*me)) {
            cell->session.failures = 0;
            cell->session.retry_at.reset();
            co_return CorvathAccount::member(std::move(answer->player));
        }
        // The network refused the token: drop it and sign in afresh.
        cell->session.state = NoSession{};
    }
    // Reached only when both attempts had their token refused. Booking a failure stops later calls
    // from repeating the handshake at once.
    auto guard = co_await cell->lock.lock();
    record_network_failure(cell->session, network.clock->monotonic());
    co_return CoreError::account("Le serveur Corvath refuse la session du launcher.");
}

}  // namespace corv::server
