/*
 * Trades a Microsoft access token for a game session by feeding each answer into the next request:
 * the user token goes into the XSTS body, the XSTS token and hash into the game login, and that
 * login's token into the profile request. The body builders come first, then the four steps, and
 * sign_in_with_xbox strings them together. Transport errors are passed on unchanged, refused
 * statuses become Account errors, and unreadable answers become decoding errors. Nothing is kept
 * between calls; the client supplies the URLs, the transport and the clock.
 */
#include "core/accounts/microsoft_chain.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/net/json_request.hpp"

namespace corv::accounts {
namespace {

// The Xbox services pick the answer format by this header; without it they
// answer in a form these records do not describe.
constexpr std::string_view kContractHeader = "x-xbl-contract-version";

// Looks at the body alone, so callers test the status first; a refusal would otherwise surface as
// a decoding error.
template <class T>
Result<T> decode(const Response& response) {
    T out{};
    if (auto err = json::read_text(response.body, out)) return decoding_error(*err);
    return out;
}

// Shared by both Xbox steps and the game login, so the contract header goes out with all three.
Request json_post(const std::string& url, std::string body) {
    Request r = Request::post(url, std::move(body), std::string(kJsonContentType));
    r.headers.emplace_back(kContractHeader, "1");
    return r;
}

// The services read these objects as key-sorted maps: the keys go out in byte order.
std::string user_auth_body(const std::string& msa_access_token) {
    // Keys are written in call order, so a new one must be placed by hand: "Properties",
    // "RelyingParty", "TokenType" outside, "AuthMethod", "RpsTicket", "SiteName" inside.
    json::Writer w;
    w.begin_object();
    w.key("Properties");
    w.begin_object();
    w.key("AuthMethod");
    w.string("RPS");
    w.key("RpsTicket");
    // The token is sent with a prefix: abc goes out as t=abc.
    w.string("t=" + msa_access_token);
    w.key("SiteName");
    w.string(xbox_user_auth_host());
    w.end_object();
    w.key("RelyingParty");
    w.string(xbox_relying_party());
    w.key("TokenType");
    w.string("JWT");
    w.end_object();
    return w.take();
}

std::string xsts_body(const std::string& user_token) {
    json::Writer w;
    w.begin_object();
    w.key("Properties");
    w.begin_object();
    w.key("SandboxId");
    w.string("RETAIL");
    w.key("UserTokens");
    // The field is a list even for the single user token sent here.
    w.begin_array();
    w.string(user_token);
    w.end_array();
    w.end_object();
    w.key("RelyingParty");
    w.string(xsts_relying_party());
    w.key("TokenType");
    w.string("JWT");
    w.end_object();
    return w.take();
}

std::string login_body(const XstsToken& xsts) {
    json::Writer w;
    w.begin_object();
    w.key("identityToken");
    // The hash goes before the token, the reverse of their order in XstsToken: hash 123 and token
    // abc give "XBL3.0 x=123;abc".
    w.string(fmt::format("XBL3.0 x={};{}", xsts.user_hash, xsts.token));
    w.end_object();
    return w.take();
}

CoreError request_failed(std::string_view service, std::uint16_t status) {
    return CoreError::account(fmt::format("{} request failed ({})", service, status_text(status)));
}

}  // namespace

std::string xsts_refusal_text(const std::string& body) {
    XErr err;
    // An unreadable body and a readable one without a code both end in the general text, so a
    // refusal is still reported as a refusal.
    if (json::read_text(body, err) || !err.code) return "Xbox Live a refusé la connexion.";
    // The XErr numbers of the XSTS service that a player can do something about.
    switch (*err.code) {
        case 2148916227: return "Ce compte a été banni de Xbox Live.";
        case 2148916233:
            return fmt::format("Ce compte Microsoft n'a pas de profil Xbox. Crée-en un sur {} puis réessaie.",
                               xbox_web_domain());
        case 2148916235: return "Xbox Live n'est pas disponible dans le pays de ce compte.";
        case 2148916236:
        case 2148916237:
            return fmt::format("Ce compte doit d'abord passer la vérification d'âge sur {}.", xbox_web_domain());
        case 2148916238:
            return "Ce compte est un compte enfant : il doit être ajouté à une famille Microsoft par un adulte.";
        // Keeps the number of an unlisted code in the text, the only trace of it that the error
        // carries.
        default: return fmt::format("Xbox Live a refusé la connexion (code {}).", *err.code);
    }
}

Result<Uuid> parse_profile_id(const std::string& id) {
    // 36 is the 32 digits plus 4 hyphens. A text of 35 characters stops here with its length; one
    // of 36 with a stray letter goes on and fails in the parse below.
    if (id.size() != 32 && id.size() != 36)
        return CoreError::invalid_data(
            fmt::format("profile uuid: invalid length: expected 32 or 36 characters, found {}", id.size()));
    auto parsed = Uuid::parse(id);
    if (!parsed) return CoreError::invalid_data(fmt::format("profile uuid: invalid characters in {}", debug_quoted(id)));
    return *parsed;
}

Task<Result<std::string>> xbox_user_token(const MicrosoftClient& client, const std::string& msa_access_token) {
    auto response = co_await client.http.send(json_post(client.endpoints.xbox_user_auth_url, user_auth_body(msa_access_token)), kMaxSignInAnswerBytes);
    if (!response) co_return std::move(response).error();
    if (!response->success()) co_return request_failed("Xbox Live", response->status);
    auto answer = decode<XblResponse>(*response);
    if (!answer) co_return std::move(answer).error();
    // The user hash comes again with the XSTS answer; this one is not used.
    co_return std::move(answer->Token);
}

Task<Result<XstsToken>> xsts_authorize(const MicrosoftClient& client, const std::string& user_token) {
    auto response = co_await client.http.send(json_post(client.endpoints.xsts_url, xsts_body(user_token)), kMaxSignInAnswerBytes);
    if (!response) co_return std::move(response).error();
    // The reason for a refusal is in the body, so the status itself is dropped here, unlike in the
    // other steps.
    if (!response->success()) co_return CoreError::account(xsts_refusal_text(response->body));
    auto answer = decode<XblResponse>(*response);
    if (!answer) co_return std::move(answer).error();
    // A required "xui" may still be an empty list, and front() on an empty vector is undefined
    // behaviour.
    if (answer->claims.xui.empty()) co_return CoreError::account("XSTS response without user hash");
    co_return XstsToken{std::move(answer->Token), std::move(answer->claims.xui.front().uhs)};
}

Task<Result<McLoginResponse>> minecraft_login(const MicrosoftClient& client, const XstsToken& xsts) {
    auto response = co_await client.http.send(json_post(client.endpoints.mc_login_url, login_body(xsts)), kMaxSignInAnswerBytes);
    if (!response) co_return std::move(response).error();
    if (!response->success()) co_return request_failed("Minecraft services", response->status);
    co_return decode<McLoginResponse>(*response);
}

Task<Result<McProfile>> minecraft_profile(const MicrosoftClient& client, const std::string& mc_access_token) {
    Request request = Request::get(client.endpoints.mc_profile_url);
    request.headers.emplace_back("Authorization", "Bearer " + mc_access_token);
    auto response = co_await client.http.send(std::move(request), kMaxSignInAnswerBytes);
    if (!response) co_return std::move(response).error();
    // 404 is the services' way of saying the account owns no Java edition.
    if (response->status == 404) co_return CoreError::account("Aucun profil Minecraft Java sur ce compte Microsoft.");
    // The 404 test has to stay above this one, since 404 is not a success status either and would
    // get the general text.
    if (!response->success())
        co_return CoreError::account(fmt::format("Minecraft profile request failed ({})", status_text(response->status)));
    co_return decode<McProfile>(*response);
}

Task<Result<SignInResult>> sign_in_with_xbox(const MicrosoftClient& client, MsaToken token) {
    // Checked before the first request: the chain would be wasted without it, and the optional is
    // dereferenced unchecked when the result is built.
    if (!token.refresh_token) co_return CoreError::account("Microsoft did not return a refresh token");

    auto user_token = co_await xbox_user_token(client, token.access_token);
    if (!user_token) co_return std::move(user_token).error();
    auto xsts = co_await xsts_authorize(client, *user_token);
    if (!xsts) co_return std::move(xsts).error();
    auto login = co_await minecraft_login(client, *xsts);
    if (!login) co_return std::move(login).error();
    auto profile = co_await minecraft_profile(client, login->access_token);
    if (!profile) co_return std::move(profile).error();
    auto profile_id = parse_profile_id(profile->id);
    if (!profile_id) co_return std::move(profile_id).error();

    // The lifetime is in seconds and the clock in milliseconds: 86400 at 1700000000000 gives
    // 1700086400000. Saturating arithmetic pins an absurdly long lifetime at the maximum, where
    // wrapping could yield a moment already past.
    const std::uint64_t expires_at = saturating_add(client.clock->now_ms(), saturating_mul(login->expires_in, 1000));
    co_return SignInResult{*profile_id, std::move(profile->name), std::move(login->access_token),
                           std::move(*token.refresh_token), expires_at};
}

}  // namespace corv::accounts
