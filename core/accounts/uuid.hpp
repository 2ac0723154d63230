// Account identifiers: 16 bytes, read in every standard text form and written
// as 36-character lower-case hyphenated text.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace corv {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Accepts "67e55044-10b1-426f-9247-bb680e5fe0c8", the same 32 digits without
    // hyphens, "{67e55044-...}" and "urn:uuid:67e55044-...", digits in any case.
    static std::optional<Uuid> parse(std::string_view text);

    std::string to_string() const;  // lower-case hyphenated, 36 characters
    bool is_nil() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace corv

template <>
struct std::hash<corv::Uuid> {
    std::size_t operator()(const corv::Uuid& u) const noexcept;
};

namespace corv::json {

template <>
struct Codec<Uuid> {
    static constexpr std::string_view expected = "a formatted UUID string";
    template <class Src>
    static bool read(Src& s, Uuid& out) {
        if (s.peek() != Kind::String) return s.fail_invalid_type(expected), false;
        std::string scratch;
        std::string_view text;
        if (!s.read_string(text, scratch)) return false;
        if (auto u = Uuid::parse(text)) {
            out = *u;
            return true;
        }
        s.fail_invalid_value(invalid_text(text), expected);
        return false;
    }
    static void write(Writer& w, const Uuid& u) { w.string(u.to_string()); }
    static std::string invalid_text(std::string_view text);
};

template <>
struct KeyCodec<Uuid> {
    template <class Src>
    static bool parse(Src& s, std::string_view key, Uuid& out) {
        if (auto u = Uuid::parse(key)) {
            out = *u;
            return true;
        }
        s.fail_invalid_value(Codec<Uuid>::invalid_text(key), Codec<Uuid>::expected);
        return false;
    }
    static std::string text(const Uuid& u) { return u.to_string(); }
};

}  // namespace corv::json
