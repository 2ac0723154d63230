/*
 * Decodes "%XX" escapes and encodes text for use as a single URL component. Both directions work
 * byte by byte in one pass, so the decoded result may be malformed UTF-8, and a decoded '%' is not
 * decoded again.
 */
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
        // The bound makes sure both digits exist. A '%' without two hex digits is copied alone,
        // and what follows it is read normally: "%%41" gives "%A".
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
