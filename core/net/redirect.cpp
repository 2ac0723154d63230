#include "core/net/redirect.hpp"

#include <fmt/format.h>

#include "core/url/url.hpp"

namespace corv {

std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to, unsigned hops_done,
                                            unsigned max_hops) {
    if (hops_done >= max_hops) return fmt::format("too many redirects (more than {})", max_hops);
    auto target = url::parse(to);
    if (!target) return fmt::format("redirect to an unreadable address refused: {}", to);
    if (target->scheme() != "http" && target->scheme() != "https")
        return fmt::format("redirect to a non-HTTP address refused: {}", to);
    // An address the parser cannot read might have been https: no step down from it.
    auto source = url::parse(from);
    if ((!source || source->scheme() == "https") && target->scheme() == "http")
        return fmt::format("redirect from https to http refused: {}", to);
    return std::nullopt;
}

std::string fetch_address(std::string_view address) {
    auto parsed = url::parse(address);
    return parsed ? parsed->href() : std::string(address);
}

bool same_origin(std::string_view a, std::string_view b) {
    auto x = url::parse(a), y = url::parse(b);
    // Opaque origins ("null": file, data, unknown schemes) are never the same as anything.
    return x && y && x->origin() != "null" && x->origin() == y->origin();
}

}  // namespace corv
