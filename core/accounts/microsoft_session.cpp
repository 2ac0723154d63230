#include "core/accounts/microsoft_session.hpp"

#include <fmt/format.h>

#include "core/accounts/microsoft_device_code.hpp"
#include "core/json/json.hpp"
#include "core/net/json_request.hpp"
#include "core/runtime/blocking.hpp"

namespace corv::accounts {
namespace {

// A token is handed out only when it outlives this margin, so a game started
// with it gets past its own login.
constexpr std::uint64_t kFreshnessMarginMs = 600'000;

template <class T>
Task<Result<T>> on_blocking_pool(std::function<Result<T>()> work) {
    co_return co_await run_blocking(std::move(work), [](std::string text) -> Result<T> {
        return CoreError::keyring(fmt::format("secret store task failed: {}", text));
    });
}

}  // namespace

Task<Result<MsaToken>> refresh_microsoft_token(const MicrosoftClient& client, const std::string& refresh_token) {
    const std::string scope = microsoft_scope();
    std::string body = form_body({{"client_id", microsoft_client_id()},
                                  {"scope", scope},
                                  {"grant_type", "refresh_token"},
                                  {"refresh_token", refresh_token}});
    auto response = co_await client.http.send(
        Request::post(client.endpoints.token_url, std::move(body), std::string(kFormContentType)), kMaxSignInAnswerBytes);
    if (!response) co_return std::move(response).error();
    if (response->success()) {
        MsaToken token;
        if (auto err = json::read_text(response->body, token)) co_return decoding_error(*err);
        co_return token;
    }
    if (response->status == 400) {
        Err err;
        // OAuth 2.0 (RFC 6749, section 5.2): the refresh token itself was refused.
        if (!json::read_text(response->body, err) && err.error == "invalid_grant")
            co_return CoreError::account("La session Microsoft a expiré, reconnecte-toi.");
    }
    co_return http_status_error(*response);
}

Task<Result<std::string>> ensure_microsoft_session(const MicrosoftSession& session, const Uuid& account) {
    auto guard = co_await session.refresh_lock->lock();

    auto stored = co_await on_blocking_pool<std::optional<MicrosoftTokens>>(
        [&] { return session.secrets->get(account); });
    if (!stored) co_return std::move(stored).error();
    if (!*stored) co_return CoreError::account("Session Microsoft introuvable, reconnecte ce compte.");
    const MicrosoftTokens& tokens = **stored;

    if (saturating_add(session.client.clock->now_ms(), kFreshnessMarginMs) < tokens.mc_expires_at_ms)
        co_return tokens.mc_access_token;

    auto refreshed = co_await refresh_microsoft_token(session.client, tokens.refresh_token);
    if (!refreshed) co_return std::move(refreshed).error();
    // The service may keep the refresh token as it is and then sends none back.
    if (!refreshed->refresh_token) refreshed->refresh_token = tokens.refresh_token;

    auto signed_in = co_await sign_in_with_xbox(session.client, std::move(*refreshed));
    if (!signed_in) co_return std::move(signed_in).error();
    // The stored refresh token must lead back to the same player; tokens of
    // another profile would start the game as someone else under this account.
    if (signed_in->profile_id != account)
        co_return CoreError::account("Cette session Microsoft appartient à un autre profil, reconnecte ce compte.");

    MicrosoftTokens renewed{signed_in->refresh_token, signed_in->mc_access_token, signed_in->mc_expires_at_ms};
    auto saved = co_await on_blocking_pool<Unit>([&]() -> Result<Unit> {
        auto st = session.secrets->set(account, renewed);
        if (!st) return std::move(st).error();
        return Unit{};
    });
    if (!saved) co_return std::move(saved).error();
    co_return std::move(renewed.mc_access_token);
}

}  // namespace corv::accounts
