/*
 * Turns a handful of host names, each overridable at build time, into the request addresses and
 * the identifying strings the sign-in sends. The hosts are joined by literal concatenation, so an
 * override has to be a quoted string without scheme or trailing slash. One macro can feed several
 * results: the user authentication host appears in a URL, in the scope and on its own.
 */
#include "core/accounts/microsoft_endpoints.hpp"

#include <fmt/format.h>

// Build settings (core/CMakeLists.txt); the defaults keep a plain compile working.
#ifndef CORV_MICROSOFT_CLIENT_ID
#define CORV_MICROSOFT_CLIENT_ID "00000000402b5328"
#endif
#ifndef CORV_MS_LOGIN_HOST
#define CORV_MS_LOGIN_HOST "login.live.com"
#endif
#ifndef CORV_XBOX_USER_AUTH_HOST
#define CORV_XBOX_USER_AUTH_HOST "user.auth.xboxlive.com"
#endif
#ifndef CORV_XBOX_AUTH_HOST
#define CORV_XBOX_AUTH_HOST "auth.xboxlive.com"
#endif
#ifndef CORV_XSTS_HOST
#define CORV_XSTS_HOST "xsts.auth.xboxlive.com"
#endif
#ifndef CORV_MC_SERVICES_HOST
#define CORV_MC_SERVICES_HOST "api.minecraftservices.com"
#endif
#ifndef CORV_XBOX_WEB_DOMAIN
#define CORV_XBOX_WEB_DOMAIN "xbox.com"
#endif

namespace corv::accounts {

MicrosoftEndpoints microsoft_endpoints() {
    const std::string login = "https://" CORV_MS_LOGIN_HOST;
    const std::string services = "https://" CORV_MC_SERVICES_HOST;
    // Positional initialisation: the values must follow the member order of MicrosoftEndpoints,
    // and since all six are strings a swap would still compile.
    return {
        login + "/oauth20_connect.srf",
        login + "/oauth20_token.srf",
        "https://" CORV_XBOX_USER_AUTH_HOST "/user/authenticate",
        "https://" CORV_XSTS_HOST "/xsts/authorize",
        services + "/authentication/login_with_xbox",
        services + "/minecraft/profile",
    };
}

std::string_view microsoft_client_id() { return CORV_MICROSOFT_CLIENT_ID; }

std::string microsoft_scope() { return fmt::format("service::{}::MBI_SSL", CORV_XBOX_USER_AUTH_HOST); }

std::string_view xbox_user_auth_host() { return CORV_XBOX_USER_AUTH_HOST; }
std::string xbox_relying_party() { return "http://" CORV_XBOX_AUTH_HOST; }
std::string xsts_relying_party() { return "rp://" CORV_MC_SERVICES_HOST "/"; }
std::string_view xbox_web_domain() { return CORV_XBOX_WEB_DOMAIN; }

}  // namespace corv::accounts
