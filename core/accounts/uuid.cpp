/*
 * Turns account ids between text and 16 bytes, and hashes them for use as map keys. Uuid::parse
 * picks the form by length alone, strips any wrapper and hands the rest to parse_digits, which
 * gives a value only when the whole text fits. to_string writes a single form, so an id read in
 * another form changes its look but not its bytes.
 */
#include "core/accounts/uuid.hpp"

#include <cstring>

#include "core/error.hpp"

namespace corv {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only the text is folded, so the prefix must already be lower-case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// 32 hex digits, with hyphens exactly after digits 8, 12, 16 and 20 when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    Uuid out;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // These are text positions, shifted by the hyphens before them: the hyphen after digit 12
        // sits at 13, the one after digit 20 at 23.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int v = hex_value(text[i]);
        if (v < 0 || digit >= 32) return std::nullopt;
        // The high nibble assigns the byte and the low one is or-ed in: "6" then "7" gives 0x60,
        // then 0x67.
        if (digit % 2 == 0) out.bytes[digit / 2] = static_cast<std::uint8_t>(v << 4);
        else out.bytes[digit / 2] |= static_cast<std::uint8_t>(v);
        ++digit;
    }
    if (digit != 32) return std::nullopt;
    return out;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    switch (text.size()) {
        case 32: return parse_digits(text, false);
        case 36: return parse_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_digits(text.substr(1, 36), true);
        case 45:
            // URN schemes and namespace ids are case-insensitive (RFC 8141).
            if (!starts_with_ignoring_case(text, "urn:uuid:")) return std::nullopt;
            return parse_digits(text.substr(9), true);
        default: return std::nullopt;
    }
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

bool Uuid::is_nil() const {
    for (auto b : bytes)
        if (b != 0) return false;
    return true;
}

}  // namespace corv

std::size_t std::hash<corv::Uuid>::operator()(const corv::Uuid& u) const noexcept {
    std::uint64_t hi = 0, lo = 0;
    std::memcpy(&hi, u.bytes.data(), 8);
    std::memcpy(&lo, u.bytes.data() + 8, 8);
    // Multiplying one half keeps two equal halves from cancelling to 0 in the xor. The halves are
    // loaded in host byte order, so the hash is not fit for storage.
    return std::hash<std::uint64_t>{}(hi ^ (lo * 0x9e3779b97f4a7c15ULL));
}

namespace corv::json {

std::string Codec<Uuid>::invalid_text(std::string_view text) { return "string " + debug_quoted(text); }

}  // namespace corv::json
