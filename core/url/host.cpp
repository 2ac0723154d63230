/*
 * Turns the text of a URL's host into its serialised form, or gives a fixed message saying why it
 * is refused. parse_host picks the route: a leading '[' leads to the IPv6 parser, a non-special
 * scheme gets percent-encoding alone, and the rest is percent-decoded, taken through IDNA and
 * checked for forbidden characters. Only then does the last label decide whether the result is
 * read as IPv4, so digits produced by the decoding or the mapping count as well. On success the
 * parsers return nullptr with the host in `out`.
 */
#include "core/url/host.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <unicode/uidna.h>

#include "core/url/percent.hpp"
#include "core/utf8.hpp"

namespace corv::url::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts. Setting bit 0x20 folds a letter to lower case: 'F'
// becomes 'f', which gives 5 + 10 = 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// Gives at least one part, even for an empty text, so callers may read back() without a check. A
// final dot yields a final empty part: "a.b." gives "a", "b" and "". The parts are views into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Characters no host may hold; a domain additionally refuses the C0 controls,
// '%' and DEL.
bool forbidden_host_char(unsigned char c) {
    // The literal's view ends before its terminating NUL, so find would miss a zero byte; hence
    // the separate test.
    return c == 0 || std::string_view("\t\n\r #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// --- IPv4 -----------------------------------------------------------------

// One dot-separated part: decimal, "0x" hexadecimal or "0" octal. Values past
// 2^32 saturate, which the caller's range checks then refuse.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // A bare "0x" leaves no digits and counts as 0, while a lone "0" stays decimal.
    if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        bool valid = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : c >= '0' && c <= '7';
        if (!valid) return std::nullopt;
        value = value * radix + hex_value(c);
        // Held at 2^32, the value stays too large for the range checks, and value * 16 + 15 fits
        // in 64 bits however many digits follow.
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;
    }
    return value;
}

// Whether the host text is meant as an IPv4 address: its last label (a final
// empty label aside) is a number.
bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

const char* parse_ipv4(std::string_view s, std::string& out) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return "invalid IPv4 address";
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return "invalid IPv4 address";
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return "invalid IPv4 address";
    // The last part fills all the bytes the earlier parts left.
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return "invalid IPv4 address";
    // The earlier parts take the high bytes and the last is added below them: "127.1" gives 127
    // and 1, the last may go up to 2^24 - 1, and 1 + (127 << 24) is written as 127.0.0.1.
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    out.clear();
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return nullptr;
}

// --- IPv6 -----------------------------------------------------------------

const char* parse_ipv6(std::string_view s, std::string& out) {
    constexpr const char* kInvalid = "invalid IPv6 address";
    // Starts as zeros, which the pieces covered by "::" rely on. `piece` is the next index to
    // fill; `compress` is the index just after the "::", or -1 while none was seen.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const auto end = s.size();

    if (s.starts_with(':')) {
        if (!s.starts_with("::")) return kInvalid;
        p = 2;
        // Counting one piece here makes "::" stand for at least one zero piece.
        compress = ++piece;
    }
    while (p < end) {
        if (piece == 8) return kInvalid;
        if (s[p] == ':') {
            if (compress != -1) return kInvalid;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // A fifth hex digit is left unread and then refused below, as it is neither ':' nor the
        // end.
        while (length < 4 && p < end && is_hex(s[p])) {
            value = value * 16 + hex_value(s[p]);
            ++p;
            ++length;
        }
        if (p < end && s[p] == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return kInvalid;
            // The digits were read as hexadecimal; go back and read them again as a decimal byte.
            p -= length;
            if (piece > 6) return kInvalid;
            int numbers_seen = 0;
            while (p < end) {
                if (numbers_seen > 0) {
                    if (s[p] == '.' && numbers_seen < 4) ++p;
                    else return kInvalid;
                }
                if (p >= end || !is_digit(s[p])) return kInvalid;
                int v4 = -1;
                while (p < end && is_digit(s[p])) {
                    int digit = s[p] - '0';
                    if (v4 == 0) return kInvalid;  // no leading zeros
                    v4 = v4 < 0 ? digit : v4 * 10 + digit;
                    if (v4 > 255) return kInvalid;
                    ++p;
                }
                // Two bytes share a piece: 192.168 gives 192 * 0x100 + 168 = 0xC0A8, and `piece`
                // moves on after the second and fourth byte.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return kInvalid;
            break;
        }
        if (p < end && s[p] == ':') {
            ++p;
            // A single ':' may not end the address. In "1::" another ':' still follows, which the
            // next round takes as the compression.
            if (p >= end) return kInvalid;
        } else if (p < end) {
            return kInvalid;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Move the pieces after "::" to the end of the address.
        int swaps = piece - compress;
        // For "1::2" the pieces are 1, 0, 2 with `compress` 2 and one swap: address[7] and
        // address[2] change places, leaving zeros between 1 and 2.
        for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps) std::swap(address[piece], address[compress + swaps - 1]);
    } else if (piece != 8) {
        return kInvalid;
    }

    // Serialise with the first longest run of two or more zero pieces as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // Strictly longer, so the first of two equal runs wins; `best_len` starts at 1 so that a
        // single zero piece is written as "0".
        if (j - i > best_len) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    out.clear();
    out += '[';
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // After an earlier piece its own ':' is already written, so one more completes the
            // "::".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char digits[4];
        out.append(digits, std::to_chars(digits, digits + 4, address[i], 16).ptr);
        if (i != 7) out += ':';
    }
    out += ']';
    return nullptr;
}

// --- Domains --------------------------------------------------------------

// UTS #46 processing as URLs need it: nontransitional, bidi and joiner
// checks on, STD3 rules and DNS length checks off.
const UIDNA* uts46() {
    // Opened once, on the first call. If that fails the pointer stays null and domain_to_ascii
    // refuses each name that needs ICU.
    static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &status);
        return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(U_SUCCESS(status) ? p : nullptr, uidna_close);
    }();
    return idna.get();
}

// Errors that belong to the checks URLs leave off: DNS lengths (and so empty
// labels) and hyphen placement, which ICU always reports.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool domain_to_ascii(std::string_view domain, std::string& out) {
    // Plain ASCII without punycode labels only needs lower-casing.
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        auto labels = split_dots(domain);
        // A label starting with "xn--" goes through ICU even when it is all ASCII, because its
        // punycode has to be checked.
        if (std::none_of(labels.begin(), labels.end(), starts_with_ace_prefix)) {
            out.clear();
            for (char c : domain) out += lower(c);
            return !out.empty();
        }
    }
    const UIDNA* idna = uts46();
    // The size limit keeps the buffer length below, four times the size plus 16, within the
    // int32_t that ICU takes.
    if (!idna || domain.size() > 0xFFFFFF) return false;
    out.assign(domain.size() * 4 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs, so the second attempt has room.
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
        out.resize(static_cast<std::size_t>(n));
        return !out.empty();
    }
    return false;
}

}  // namespace

const char* parse_host(std::string_view input, bool special, std::string& out) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return "invalid IPv6 address";
        return parse_ipv6(input.substr(1, input.size() - 2), out);
    }
    if (!special) {
        for (char c : input)
            if (forbidden_host_char(static_cast<unsigned char>(c))) return "invalid domain character";
        out.clear();
        append_encoded(out, input, EncodeSet::C0Control);
        return nullptr;
    }
    // Decoding comes first so that escaped letters are mapped like plain ones: "%41.com" becomes
    // "a.com".
    std::string domain = corv::utf8_scrub(percent_decode(input));
    std::string ascii;
    if (!domain_to_ascii(domain, ascii)) return "invalid international domain name";
    // Checked on the decoded and mapped name, so an escaped delimiter cannot slip into the host:
    // "a%2Fb" holds a '/' by now and is refused.
    for (char c : ascii)
        if (forbidden_domain_char(static_cast<unsigned char>(c))) return "invalid domain character";
    if (ends_in_number(ascii)) return parse_ipv4(ascii, out);
    out = std::move(ascii);
    return nullptr;
}

}  // namespace corv::url::detail
