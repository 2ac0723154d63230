#include "app/shell/web_policy.hpp"

#include <algorithm>
#include <array>

#include "app/config/assets.hpp"
#include "core/url/url.hpp"

namespace corv::app {

namespace {

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The scheme, host and port an origin is made of; none without a host.
struct OriginParts {
    std::string scheme, host;
    std::optional<std::uint16_t> port;
};

std::optional<OriginParts> origin_parts(std::string_view uri) {
    auto parsed = url::parse(uri);
    if (!parsed || parsed->host().empty()) return std::nullopt;
    // The parser keeps the case of a host it does not know the scheme of
    // ("corv://LocalHost"); the web view's security origin does not.
    return OriginParts{std::string(parsed->scheme()), ascii_lower(parsed->host()), parsed->port()};
}

// HTML's "matches about:blank" (and about:srcdoc alike): the path alone
// decides; a query or fragment does not change the document.
bool is_about_document(const url::Url& u) {
    return u.scheme() == "about" && !u.has_host() && (u.pathname() == "blank" || u.pathname() == "srcdoc");
}

bool is_http(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::string scheme_of(std::string_view uri) {
    auto parsed = url::parse(uri);
    return parsed ? std::string(parsed->scheme()) : std::string();
}

std::string web_origin(std::string_view uri) {
    auto parts = origin_parts(uri);
    if (!parts) return {};
    std::string origin = parts->scheme + "://" + parts->host;
    if (parts->port) origin += ':' + std::to_string(*parts->port);
    return origin;
}

bool is_app_origin(std::string_view origin, std::string_view dev_origin) {
    return origin == kAppOrigin || (!dev_origin.empty() && origin == dev_origin);
}

bool is_app_document(std::string_view uri, std::string_view dev_origin) {
    return is_app_origin(web_origin(uri), dev_origin);
}

std::optional<std::string> dev_server_origin(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed || parsed->scheme() != "http") return std::nullopt;
    if (parsed->host() != "localhost" && parsed->host() != "127.0.0.1") return std::nullopt;
    return parsed->origin();
}

bool is_local_request(std::string_view uri) {
    auto parts = origin_parts(uri);
    return parts && parts->host == "localhost" && !parts->port;
}

bool names_app_page(std::string_view page) {
    // A path, read as a link on one of the pages: never an address of its own,
    // and never "//host/..." naming another host.
    if (url::parse(page)) return false;
    static const url::Url base = url::parse(kAppOrigin).value();
    auto resolved = url::resolve(base, page);
    return resolved && web_origin(resolved->href()) == kAppOrigin;
}

bool app_window_may_show(std::string_view uri, std::string_view dev_origin) {
    std::string origin = web_origin(uri);
    if (origin.empty()) return false;
    if (is_app_origin(origin, dev_origin)) return true;
    // The only outside documents an application page may hold are the frames
    // its content security policy admits; their requests still carry their own
    // origin, which the bridge refuses.
    for (const PolicyDirective& d : content_security_policy()) {
        if (d.name != "frame-src") continue;
        std::string_view sources = d.sources;
        while (!sources.empty()) {
            auto space = sources.find(' ');
            std::string_view source = sources.substr(0, space);
            // Keywords ("'self'") and bare schemes read as no origin.
            if (web_origin(source) == origin) return true;
            if (space == std::string_view::npos) break;
            sources.remove_prefix(space + 1);
        }
    }
    return false;
}

bool web_window_may_show(std::string_view uri, const SchemeRegistered& registered) {
    auto parsed = url::parse(uri);
    if (!parsed) return false;
    return is_http(parsed->scheme()) || is_about_document(*parsed) || registered(parsed->scheme());
}

bool is_web_address(std::string_view uri) {
    auto parsed = url::parse(uri);
    return parsed && is_http(parsed->scheme());
}

bool is_free_scheme_name(std::string_view name) {
    // The shell's own schemes and the web's are not the application's to answer.
    static constexpr std::array<std::string_view, 10> kReserved{
        kPageScheme, kIpcScheme, "http", "https", "file", "about", "data", "blob", "javascript", "ws"};
    if (std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end()) return false;
    // Read back as written: a name the parser would change or refuse is none
    // (the web's other schemes, ftp and wss, want a host and are refused here).
    return !name.empty() && scheme_of(std::string(name) + ":") == name;
}

bool may_open_in_browser(std::string_view address) {
    auto parsed = url::parse(address);
    return parsed && parsed->scheme() == "https" && !parsed->host().empty();
}

}  // namespace corv::app
