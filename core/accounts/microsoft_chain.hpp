// From a Microsoft account token to a game session: Xbox Live user
// authentication, XSTS authorisation for the game services, the game
// services' login and the player's game profile. Each step is one request
// with its own answer record and its own mapping of refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts/microsoft_http.hpp"
#include "core/accounts/uuid.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::accounts {

// The token endpoint's answer (device-code poll and refresh).
struct MsaToken {
    std::string access_token;
    std::optional<std::string> refresh_token;
};

struct Xui {
    std::string uhs;  // the user hash
};
struct DisplayClaims {
    std::vector<Xui> xui;
};
// Answer of Xbox Live user authentication and of XSTS.
struct XblResponse {
    std::string Token;
    DisplayClaims claims;
};
// Error body of an XSTS refusal.
struct XErr {
    std::optional<std::uint64_t> code;
};
struct McLoginResponse {
    std::string access_token;    // the game access token
    std::uint64_t expires_in = 0;  // seconds
};
struct McProfile {
    std::string id;  // UUID text
    std::string name;
};

struct SignInResult {
    Uuid profile_id;
    std::string profile_name;
    std::string mc_access_token;
    std::string refresh_token;
    std::uint64_t mc_expires_at_ms = 0;
};

// The user hash and the XSTS token of step 2.
struct XstsToken {
    std::string token;
    std::string user_hash;
};

// Step 1: the Xbox Live user token for a Microsoft access token.
Task<Result<std::string>> xbox_user_token(const MicrosoftClient& client, const std::string& msa_access_token);
// Step 2: the XSTS token and user hash for the user token.
Task<Result<XstsToken>> xsts_authorize(const MicrosoftClient& client, const std::string& user_token);
// Step 3: the game services' login.
Task<Result<McLoginResponse>> minecraft_login(const MicrosoftClient& client, const XstsToken& xsts);
// Step 4: the game profile of the logged-in player.
Task<Result<McProfile>> minecraft_profile(const MicrosoftClient& client, const std::string& mc_access_token);

// The refusal text of an XSTS error body (the whole body, as received).
std::string xsts_refusal_text(const std::string& body);
// A profile id of 32 hex digits, with or without the 8-4-4-4-12 hyphens;
// `InvalidData` "profile uuid: {}" otherwise.
Result<Uuid> parse_profile_id(const std::string& id);

// Runs the four steps in order; the first failure ends the chain. Writes
// nothing: storing the result is the caller's business. Not cancellable.
Task<Result<SignInResult>> sign_in_with_xbox(const MicrosoftClient& client, MsaToken token);

}  // namespace corv::accounts

namespace corv::json {

template <>
struct Record<accounts::MsaToken> {
    using T = accounts::MsaToken;
    static constexpr std::string_view name = "MsaToken";
    static constexpr auto fields =
        std::make_tuple(required("access_token", &T::access_token), optional("refresh_token", &T::refresh_token));
};
template <>
struct Record<accounts::Xui> {
    using T = accounts::Xui;
    static constexpr std::string_view name = "Xui";
    static constexpr auto fields = std::make_tuple(required("uhs", &T::uhs));
};
template <>
struct Record<accounts::DisplayClaims> {
    using T = accounts::DisplayClaims;
    static constexpr std::string_view name = "DisplayClaims";
    static constexpr auto fields = std::make_tuple(required("xui", &T::xui));
};
template <>
struct Record<accounts::XblResponse> {
    using T = accounts::XblResponse;
    static constexpr std::string_view name = "XblResponse";
    static constexpr auto fields =
        std::make_tuple(required("Token", &T::Token), required("DisplayClaims", &T::claims));
};
template <>
struct Record<accounts::XErr> {
    using T = accounts::XErr;
    static constexpr std::string_view name = "XErr";
    static constexpr auto fields = std::make_tuple(optional("XErr", &T::code));
};
template <>
struct Record<accounts::McLoginResponse> {
    using T = accounts::McLoginResponse;
    static constexpr std::string_view name = "McLoginResponse";
    static constexpr auto fields =
        std::make_tuple(required("access_token", &T::access_token), required("expires_in", &T::expires_in));
};
template <>
struct Record<accounts::McProfile> {
    using T = accounts::McProfile;
    static constexpr std::string_view name = "McProfile";
    static constexpr auto fields = std::make_tuple(required("id", &T::id), required("name", &T::name));
};

}  // namespace corv::json
