// Which redirects the HTTP client follows. Every address is read by the URL
// parser (core/url), as a browser reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corv {

// Why the redirect from `from` to `to` (absolute URLs) must not be followed,
// or nullopt when it may: only http and https targets, never a step down from
// https to http (a redirect must not strip the transport's protection from the
// rest of the chain), and no more than `max_hops` redirects in one request
// (`hops_done` counts those already followed).
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to, unsigned hops_done,
                                            unsigned max_hops);

// The address a transfer fetches, its first as well as every redirect's: `url`
// as the URL parser writes it, so that libcurl fetches the very address the
// checks read (a scheme, host or port libcurl's own parser would read another
// way never reaches it). An address the parser cannot read is left as it is:
// redirects to one are refused above, and a first request's address has been
// checked by its caller where it comes from outside.
std::string fetch_address(std::string_view url);

// Same scheme, host and port (a default port written out or not). Credentials
// set by the caller are not carried across origins on a redirect.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace corv
