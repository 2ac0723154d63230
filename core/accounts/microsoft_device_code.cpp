#include "core/accounts/microsoft_device_code.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/net/download.hpp"
#include "core/net/json_request.hpp"

namespace corv::accounts {
namespace {

constexpr std::string_view kLogTarget = "corv_core::accounts::microsoft";

// Lifetimes and intervals beyond this are as good as forever; clamping keeps
// the deadline and the waits inside what the clock types can hold.
constexpr std::uint64_t kLongestWaitSecs = 10ULL * 365 * 24 * 3600;

std::chrono::seconds clamped_seconds(std::uint64_t secs) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kLongestWaitSecs)));
}

CoreError code_expired() { return CoreError::account("Le code a expiré, recommence la connexion."); }
CoreError login_cancelled() { return CoreError::account("Connexion annulée."); }

struct PollAnswer {
    enum class Kind { Tokens, Pending, SlowDown } kind;
    MsaToken tokens;
};

// One answer of the token endpoint while the player has not finished.
Result<PollAnswer> judge_poll_answer(Result<Response> response) {
    if (!response) return std::move(response).error();
    if (response->success()) {
        MsaToken tokens;
        if (auto err = json::read_text(response->body, tokens)) return decoding_error(*err);
        return PollAnswer{PollAnswer::Kind::Tokens, std::move(tokens)};
    }
    if (response->status >= 500 && response->status <= 599) return http_status_error(*response);
    Err err;
    if (auto bad = json::read_text(response->body, err))
        return CoreError::account(fmt::format("Microsoft token error: {}", decoding_error(*bad).net_source().text));
    // The OAuth device-flow error codes (RFC 8628, section 3.5), compared exactly.
    if (err.error == "authorization_pending") return PollAnswer{PollAnswer::Kind::Pending, {}};
    if (err.error == "slow_down") return PollAnswer{PollAnswer::Kind::SlowDown, {}};
    if (err.error == "expired_token") return code_expired();
    if (err.error == "authorization_declined") return CoreError::account("Connexion refusée sur la page Microsoft.");
    return CoreError::account(fmt::format("Microsoft: {}", err.error));
}

}  // namespace

DeviceCodePrompt make_prompt(Resp resp) {
    DeviceCodePrompt p;
    // Joined as text: the page takes the code from "otc" and the address is
    // the service's own, so nothing is escaped or parsed here.
    p.direct_uri = resp.verification_uri + "?otc=" + resp.user_code;
    p.user_code = std::move(resp.user_code);
    p.verification_uri = std::move(resp.verification_uri);
    p.device_code = std::move(resp.device_code);
    p.expires_in = resp.expires_in;
    p.interval = std::max<std::uint64_t>(resp.interval, 1);
    return p;
}

Task<Result<DeviceCodePrompt>> request_device_code(const MicrosoftClient& client) {
    const std::string scope = microsoft_scope();
    std::string body = form_body({{"client_id", microsoft_client_id()}, {"scope", scope}, {"response_type", "device_code"}});
    auto response = co_await client.http.send(
        Request::post(client.endpoints.device_code_url, std::move(body), std::string(kFormContentType)), kMaxSignInAnswerBytes);
    if (!response) co_return std::move(response).error();
    if (!response->success())
        co_return CoreError::account(
            fmt::format("Microsoft device code request failed ({})", status_text(response->status)));
    Resp resp;
    if (auto err = json::read_text(response->body, resp)) co_return decoding_error(*err);
    co_return make_prompt(std::move(resp));
}

Task<Result<MsaToken>> poll_device_code(const MicrosoftClient& client, const DeviceCodePrompt& prompt,
                                        CancellationToken cancel) {
    SignInClock& clock = *client.clock;
    SleepFn sleep = [clock = client.clock](std::chrono::milliseconds d) { return clock->sleep(d); };
    const auto deadline = clock.monotonic() + clamped_seconds(prompt.expires_in);
    std::uint64_t interval_secs = prompt.interval;
    const std::string client_id(microsoft_client_id());

    for (;;) {
        if (clock.monotonic() >= deadline) co_return code_expired();
        // The waits are where a cancelled sign-in stops; a poll already sent is let finish.
        auto waited = co_await wait_or_cancel(cancel, clamped_seconds(interval_secs), sleep);
        if (!waited) co_return login_cancelled();

        std::string body = form_body(
            {{"client_id", client_id}, {"grant_type", "device_code"}, {"device_code", prompt.device_code}});
        auto answer = judge_poll_answer(co_await client.http.send(
            Request::post(client.endpoints.token_url, std::move(body), std::string(kFormContentType)), kMaxSignInAnswerBytes));
        if (!answer) {
            const CoreError& e = answer.error();
            // A passing outage must not cost the player the code: try again until the deadline.
            if (e.is(CoreError::Kind::Network) || e.is(CoreError::Kind::HttpStatus)) {
                log::warn(kLogTarget, fmt::format("Microsoft login poll failed, retrying: {}", e.message()));
                continue;
            }
            co_return std::move(answer).error();
        }
        switch (answer->kind) {
            case PollAnswer::Kind::Tokens: co_return std::move(answer->tokens);
            case PollAnswer::Kind::Pending: break;
            // RFC 8628, section 3.5: the interval grows by 5 seconds for this and every later poll.
            case PollAnswer::Kind::SlowDown: interval_secs = saturating_add(interval_secs, 5); break;
        }
    }
}

}  // namespace corv::accounts
