#include "core/net/redirect.hpp"

#include <cctype>

#include <curl/curl.h>
#include <fmt/format.h>

namespace corv {

std::string url_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
        scheme.push_back(static_cast<char>(std::tolower(c)));
    }
    return scheme;
}

std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to, unsigned hops_done,
                                            unsigned max_hops) {
    if (hops_done >= max_hops) return fmt::format("too many redirects (more than {})", max_hops);
    auto target = url_scheme(to);
    if (target != "http" && target != "https") return fmt::format("redirect to a non-HTTP address refused: {}", to);
    if (url_scheme(from) == "https" && target == "http")
        return fmt::format("redirect from https to http refused: {}", to);
    return std::nullopt;
}

namespace {

struct Origin {
    std::string scheme, host, port;
    bool ok = false;
};

Origin origin_of(std::string_view url) {
    Origin o;
    CURLU* u = curl_url();
    if (!u) return o;
    std::string text(url);
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            o.scheme = scheme;
            o.host = host;
            o.port = port;
            for (auto& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            o.ok = true;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return o;
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
    auto x = origin_of(a), y = origin_of(b);
    return x.ok && y.ok && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

}  // namespace corv
