// UTF-8 as the launcher checks and repairs it: text from the system (paths,
// archive entry names, a process's output) may hold any bytes, while JSON,
// the page and the URL parser take only well-formed UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace corv {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view s);

// Replaces every ill-formed sequence by U+FFFD, one for each maximal part of
// a sequence that could not be completed, as a UTF-8 decoder does;
// well-formed text comes back unchanged.
std::string utf8_scrub(std::string_view s);

}  // namespace corv
