// The launcher's JSON layer: read a record from text or from a Value, write it
// compact (commands, requests) or pretty (own files).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace corv::json {

// The first fault, or nothing when `out` holds the document.
template <class T, class C = Codec<T>>
std::optional<Error> read_text(std::string_view text, T& out) {
    TextSource src(text);
    if (C::read(src, out) && src.finish()) return std::nullopt;
    return src.error();
}

template <class T, class C = Codec<T>>
std::optional<Error> read_value(const Value& v, T& out) {
    ValueSource src(v);
    if (C::read(src, out)) return std::nullopt;
    return src.error();
}

// A JSON reading error as `InvalidData` with the reader's text.
CoreError json_error(const Error& e);

// Reading of the launcher's own files and other documents that fail as `InvalidData`.
template <class T>
Result<T> from_text(std::string_view text) {
    T out{};
    if (auto err = read_text(text, out)) return json_error(*err);
    return out;
}

template <class T>
Result<T> from_value(const Value& v) {
    T out{};
    if (auto err = read_value(v, out)) return json_error(*err);
    return out;
}

// Parses any JSON document (the same rules: one value, depth limit, whitespace after).
std::variant<Value, Error> parse(std::string_view text);

template <class T>
std::string to_compact(const T& v) {
    Writer w(false);
    Codec<T>::write(w, v);
    return w.take();
}

template <class T>
std::string to_pretty(const T& v) {
    Writer w(true);
    Codec<T>::write(w, v);
    return w.take();
}

}  // namespace corv::json
