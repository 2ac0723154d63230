/*
 * Decides whether an address may be opened: it is parsed first, then its scheme and host are
 * compared with the fixed list the caller names. Callers go on with the parsed address, not the
 * text they were sent.
 */
#include "app/desktop/link_policy.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corv::app {
namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& hosts, std::string_view host) {
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace

bool is_allowed_host(HostList list, std::string_view scheme, std::string_view host) {
    if (scheme != "https") return false;
    switch (list) {
        case HostList::Narrow: return listed(kNarrowHosts, host);
        case HostList::External:
            // The suffix starts with a dot, so "login.live.com" matches while "live.com" and
            // "notlive.com" do not.
            return listed(kExternalHosts, host) ||
                   (host.size() >= kExternalHostSuffix.size() && host.ends_with(kExternalHostSuffix));
    }
    return false;
}

Result<url::Url, CommandError> check_url(HostList list, std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return CommandError{"invalid_url", parsed.error()};
    if (!is_allowed_host(list, parsed->scheme(), parsed->host()))
        return CommandError{"url_not_allowed", fmt::format("{} is not an allowed site", text)};
    return std::move(parsed).value();
}

}  // namespace corv::app
