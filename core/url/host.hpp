// Host parsing: domains (through IDNA), IPv4 in all its legacy forms, IPv6,
// and the opaque hosts of non-special schemes.
#pragma once

#include <string>
#include <string_view>

namespace corv::url::detail {

// Parses `input` (the raw text between the authority's '@' and port) into its
// serialised form in `out`. Gives nullptr, or the reason it is no host.
const char* parse_host(std::string_view input, bool special, std::string& out);

}  // namespace corv::url::detail
