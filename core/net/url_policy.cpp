#include "core/net/url_policy.hpp"

#include <fmt/format.h>

#include "core/url/url.hpp"

namespace corv {

namespace {

// The host as the URL parser serialises it: IPv4 in dotted decimal (every
// legacy form already folded into it), IPv6 in brackets and compressed. A
// domain such as "127.example.com" is no address.
bool is_loopback_host(std::string_view host) {
    if (host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

}  // namespace

Status check_document_url(const UrlPolicy& policy, std::string_view url) {
    auto parsed = url::parse(url);
    if (parsed && parsed->has_host() && !parsed->host().empty()) {
        if (parsed->scheme() == "https") return {};
        if (policy.loopback_http && parsed->scheme() == "http" && is_loopback_host(parsed->host())) return {};
    }
    return CoreError::invalid_data(fmt::format("download address refused (https only): {}", debug_quoted(url)));
}

}  // namespace corv
