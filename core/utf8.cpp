#include "core/utf8.hpp"

namespace corv {
namespace {

struct Sequence {
    std::size_t length;  // bytes taken: the whole sequence, or its ill-formed part
    bool well_formed;
};

// The sequence that starts at s[i]. A broken one ends at the byte that broke
// it, which starts the next.
Sequence sequence_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b <= 0x7F) return {1, true};
    std::size_t needed = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) needed = 1;
    else if (b >= 0xE0 && b <= 0xEF) needed = 2, low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) needed = 3, low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
    else return {1, false};
    std::size_t seen = 0;
    while (seen < needed && i + 1 + seen < s.size()) {
        const auto c = static_cast<unsigned char>(s[i + 1 + seen]);
        if (c < (seen == 0 ? low : 0x80) || c > (seen == 0 ? high : 0xBF)) break;
        ++seen;
    }
    return {seen + 1, seen == needed};
}

}  // namespace

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) <= 0x7F) {
            ++i;
            continue;
        }
        const Sequence seq = sequence_at(s, i);
        if (!seq.well_formed) return false;
        i += seq.length;
    }
    return true;
}

std::string utf8_scrub(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Sequence seq = sequence_at(s, i);
        if (seq.well_formed) out.append(s.substr(i, seq.length));
        else out += kReplacement;
        i += seq.length;
    }
    return out;
}

}  // namespace corv
