/*
 * Turns version text into numbers and identifiers, writes it back, and orders two versions.
 * parse_semver cuts from the right, first the build part, then the pre-release, then the three
 * numbers. compare builds on what parsing refused: without leading zeros, numeric identifiers can
 * be ordered by length and text.
 */
#include "core/update/semver.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace corv::update {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars reports overflow, so 18446744073709551616, one above the largest 64-bit value, is
    // refused and not wrapped.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers; `numeric_rules` refuses leading zeros in numeric ones.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rules) {
    std::vector<std::string> out;
    while (true) {
        auto dot = s.find('.');
        std::string_view id = s.substr(0, dot);
        // An empty identifier covers empty text, "a..b" and a trailing dot, after which `s` is
        // empty on the next pass.
        if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return std::nullopt;
        if (numeric_rules && is_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::string SemVer::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part goes first because it may contain a dash: "1.0.0+a-b" has no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    // Only the first dash separates; in "1.0.0-a-b" the pre-release is "a-b".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // true orders above false, so 1.0.0, with an empty list, ranks above 1.0.0-rc.1.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        bool xn = is_digits(x), yn = is_digits(y);
        // Numeric identifiers compare as numbers and rank below alphanumeric ones.
        if (xn && yn) {
            // The longer number is the larger: "9" is below "10". Nothing is converted, so no
            // length overflows.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        if (auto c = x <=> y; c != 0) return c;
    }
    // All shared identifiers are equal, so the longer list wins: "alpha" is below "alpha.1".
    return a.pre.size() <=> b.pre.size();
}

}  // namespace corv::update
