#include "core/url/percent.hpp"

namespace corv::url::detail {

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}
}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string utf8_scrub(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t needed = 0;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        if (b <= 0x7F) needed = 0;
        else if (b >= 0xC2 && b <= 0xDF) needed = 1;
        else if (b >= 0xE0 && b <= 0xEF) needed = 2, low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4) needed = 3, low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
        else {
            out += kReplacement;
            ++i;
            continue;
        }
        // A broken sequence becomes one U+FFFD and reading resumes at the
        // byte that broke it.
        std::size_t seen = 0;
        while (seen < needed && i + 1 + seen < s.size()) {
            auto c = static_cast<unsigned char>(s[i + 1 + seen]);
            if (c < (seen == 0 ? low : 0x80) || c > (seen == 0 ? high : 0xBF)) break;
            ++seen;
        }
        if (seen == needed) out.append(s.substr(i, needed + 1));
        else out += kReplacement;
        i += seen + 1;
    }
    return out;
}

}  // namespace corv::url::detail

namespace corv::url {

std::string percent_encode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (kept) out += ch;
        else detail::append_percent(out, c);
    }
    return out;
}

}  // namespace corv::url
