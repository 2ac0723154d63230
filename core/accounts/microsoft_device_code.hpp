// The OAuth device-code sign-in (RFC 8628): ask the Microsoft account service
// for a user code, show it, then poll the token endpoint until the player has
// approved it, declined it, or the code expired.
#pragma once

#include <cstdint>
#include <string>

#include "core/accounts/microsoft_chain.hpp"
#include "core/accounts/microsoft_http.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"

namespace corv::accounts {

// Answer of the device-code request.
struct Resp {
    std::string user_code;
    std::string device_code;
    std::string verification_uri;
    std::uint64_t expires_in = 0;  // seconds
    std::uint64_t interval = 0;    // seconds
};

// Error body of the token endpoint.
struct Err {
    std::string error;
};

struct DeviceCodePrompt {
    std::string user_code;
    std::string verification_uri;
    std::string direct_uri;        // verification_uri + "?otc=" + user_code
    std::string device_code;       // never leaves the backend
    std::uint64_t expires_in = 0;  // seconds, as the service gave it
    std::uint64_t interval = 1;    // seconds, at least 1; never leaves the backend
};

DeviceCodePrompt make_prompt(Resp resp);

// The device-code request. Not sent: `Network`; refused: `Account`
// "Microsoft device code request failed ({})"; an answer that is no `Resp`: `Network`.
Task<Result<DeviceCodePrompt>> request_device_code(const MicrosoftClient& client);

// Polls the token endpoint until it hands out the tokens. The first poll is
// sent one interval after the start. A cancelled `cancel` ends the wait
// between two polls (a poll already sent is let finish) and fails with
// `Account` "Connexion annulée."; the deadline with "Le code a expiré,
// recommence la connexion.". Unreachable endpoint, 5xx and unreadable 2xx
// answers are logged and polled again.
Task<Result<MsaToken>> poll_device_code(const MicrosoftClient& client, const DeviceCodePrompt& prompt,
                                        CancellationToken cancel);

}  // namespace corv::accounts

namespace corv::json {

template <>
struct Record<accounts::Resp> {
    using T = accounts::Resp;
    static constexpr std::string_view name = "Resp";
    static constexpr auto fields =
        std::make_tuple(required("user_code", &T::user_code), required("device_code", &T::device_code),
                        required("verification_uri", &T::verification_uri), required("expires_in", &T::expires_in),
                        required("interval", &T::interval));
};
template <>
struct Record<accounts::Err> {
    using T = accounts::Err;
    static constexpr std::string_view name = "Err";
    static constexpr auto fields = std::make_tuple(required("error", &T::error));
};

// The prompt as the front-end gets it: the device code and the interval
// stay in the backend. The two addresses are for the front-end to open
// through the application's link policy.
template <>
struct Record<accounts::DeviceCodePrompt> {
    using T = accounts::DeviceCodePrompt;
    static constexpr std::string_view name = "DeviceCodePrompt";
    static constexpr auto fields =
        std::make_tuple(required("userCode", &T::user_code), required("verificationUri", &T::verification_uri),
                        required("directUri", &T::direct_uri), required("expiresInSecs", &T::expires_in));
};

}  // namespace corv::json
