// URLs as browsers read them (the WHATWG URL Standard): parsing, resolving a
// reference against a base, the components and the href serialisation.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corv::url {

class Url {
public:
    std::string href() const;
    std::string_view scheme() const { return scheme_; }  // lower case, without ':'
    std::string username() const { return username_; }
    std::string password() const { return password_; }
    // The serialised host (a domain in ASCII, a dotted IPv4 address, an IPv6
    // address in brackets, or a non-special scheme's opaque host); empty if none.
    std::string host() const { return host_.value_or(std::string()); }
    bool has_host() const { return host_.has_value(); }
    // Absent when the URL names none or names its scheme's default port.
    std::optional<std::uint16_t> port() const { return port_; }
    std::string pathname() const;
    std::string search() const;  // "?query", or empty when the query is absent or empty
    std::string hash() const;    // "#fragment", or empty likewise
    bool is_special() const;
    // The ASCII serialisation of the origin, "null" for an opaque one.
    std::string origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

private:
    friend class Parser;

    std::string scheme_;
    std::string username_, password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    // Path segments; a URL with an opaque path (mailto:, data:...) keeps it
    // whole as the only element.
    std::vector<std::string> path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_, fragment_;
};

// A parsed URL or the reason the text is not one.
class ParseResult {
public:
    ParseResult(Url u) : v_(std::move(u)) {}
    static ParseResult failure(std::string reason) { return ParseResult(Reason{std::move(reason)}); }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const Url& value() const& { assert(ok()); return std::get<0>(v_); }
    Url&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    const Url& operator*() const& { return value(); }
    const Url* operator->() const { return &value(); }
    // A short English reason, such as "invalid host" or "relative URL without a base".
    const std::string& error() const { assert(!ok()); return std::get<1>(v_).text; }

private:
    struct Reason { std::string text; };
    explicit ParseResult(Reason r) : v_(std::move(r)) {}
    std::variant<Url, Reason> v_;
};

// Parses an absolute URL. Input may be any bytes: invalid UTF-8 is read as U+FFFD.
ParseResult parse(std::string_view input);
// Parses `input` as a reference relative to `base` (an absolute URL stands by itself).
ParseResult parse(std::string_view input, const Url& base);
inline ParseResult resolve(const Url& base, std::string_view reference) { return parse(reference, base); }

}  // namespace corv::url
