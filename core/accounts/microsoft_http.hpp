// Small pieces the Microsoft sign-in requests share: the form body, the
// status text of refusal messages and the client bundle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/accounts/microsoft_clock.hpp"
#include "core/accounts/microsoft_endpoints.hpp"
#include "core/net/http_client.hpp"

namespace corv::accounts {

// What every sign-in request needs: the shared HTTP client, the endpoints and
// the clock. Copies share the client's connection pool.
struct MicrosoftClient {
    HttpClient http;
    MicrosoftEndpoints endpoints;
    std::shared_ptr<SignInClock> clock = system_sign_in_clock();
};

// application/x-www-form-urlencoded, pairs in the order given (the services
// read them in any order, but the order is part of the request as sent).
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
inline constexpr std::string_view kJsonContentType = "application/json";
// Every answer of the sign-in services is a small JSON document.
inline constexpr std::uint64_t kMaxSignInAnswerBytes = 1u << 20;

// "403 Forbidden"; "599 <unknown status code>" for a number without a standard phrase.
std::string status_text(std::uint16_t status);

// `a` + `b`, the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace corv::accounts
