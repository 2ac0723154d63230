// Where the Microsoft sign-in goes: the account service (device code and
// token), Xbox Live user authentication, XSTS and the game services. The
// addresses are built in; the code takes them as a value so tests can point
// them at loopback servers.
#pragma once

#include <string>
#include <string_view>

namespace corv::accounts {

struct MicrosoftEndpoints {
    std::string device_code_url;     // .../oauth20_connect.srf
    std::string token_url;           // .../oauth20_token.srf
    std::string xbox_user_auth_url;  // .../user/authenticate
    std::string xsts_url;            // .../xsts/authorize
    std::string mc_login_url;        // .../authentication/login_with_xbox
    std::string mc_profile_url;      // .../minecraft/profile
};

// The six built-in addresses.
MicrosoftEndpoints microsoft_endpoints();

// The launcher's public OAuth client id (16 lower-case hex digits), sent by
// the device-code request, the poll and the refresh.
std::string_view microsoft_client_id();

// "service::<Xbox Live user authentication host>::MBI_SSL": the scope of the
// device-code request and of the refresh.
std::string microsoft_scope();

// The names the services expect inside the request bodies. They identify the
// real services and stay the same when the addresses above point elsewhere.
std::string_view xbox_user_auth_host();  // SiteName of the Xbox Live request
std::string xbox_relying_party();        // "http://<Xbox Live authentication host>"
std::string xsts_relying_party();        // "rp://<game services host>/"
std::string_view xbox_web_domain();      // named in two refusal texts

}  // namespace corv::accounts
