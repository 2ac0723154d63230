// The link policy every address from the front-end passes before a window or
// the desktop's browser opens it: HTTPS only, and only hosts of one of two
// fixed lists. Ports, user information, paths, queries and fragments are not
// looked at.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "app/commands/command_error.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

namespace corv::app {

enum class HostList {
    Narrow,    // pages opened in an in-app web window
    External,  // pages handed to the desktop's browser
};

// The hosts of the Corvath network and of the services it links to. Compared
// byte for byte with the parser's normalised (lower-case, ASCII) host.
inline constexpr std::array<std::string_view, 4> kNarrowHosts = {
    "corvath.net",
    "www.corvath.net",
    "discord.gg",
    "discord.com",
};
inline constexpr std::array<std::string_view, 10> kExternalHosts = {
    "www.microsoft.com", "microsoft.com",   "discord.gg",  "discord.com",     "corvath.net",
    "www.corvath.net",   "store.corvath.net", "youtube.com", "www.youtube.com", "youtu.be",
};
// Subdomains of the Microsoft account sign-in domain (not the domain itself).
inline constexpr std::string_view kExternalHostSuffix = ".live.com";

bool is_allowed_host(HostList list, std::string_view scheme, std::string_view host);

// The parsed address, or `invalid_url` (the parser's message) or
// `url_not_allowed` "{} is not an allowed site" with the text as sent.
Result<url::Url, CommandError> check_url(HostList list, std::string_view text);

}  // namespace corv::app
