/*
 * Stores numbers as decimal text and parses that text again on each numeric read, since no parsed
 * number is kept. Object members sit in a vector searched from the front, and equality relies on
 * each key occurring once.
 */
#include "core/json/value.hpp"

#include <charconv>
#include <string>

namespace corv::json {

Value::Value(std::int64_t n) : type_(Type::Number), text_(std::to_string(n)) {}
Value::Value(std::uint64_t n) : type_(Type::Number), text_(std::to_string(n)) {}

namespace {

// The whole text as an integer of type T, none when any of it is left over
// or the value does not fit.
template <class T>
std::optional<T> whole_integer(const std::string& text) {
    // from_chars takes no minus sign for an unsigned T and stops at a point or an exponent, so
    // "-1" gives none for uint64_t, and "1.0" or "1e3" gives none for both integer types.
    T v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint64_t> Value::as_u64() const {
    if (type_ != Type::Number) return std::nullopt;
    return whole_integer<std::uint64_t>(text_);
}

std::optional<std::int64_t> Value::as_i64() const {
    if (type_ != Type::Number) return std::nullopt;
    return whole_integer<std::int64_t>(text_);
}

std::optional<double> Value::as_f64() const {
    if (type_ != Type::Number) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
    if (ec != std::errc()) return std::nullopt;
    return v;
}

const Value* Value::find(std::string_view key) const {
    if (type_ != Type::Object) return nullptr;
    for (const auto& [k, v] : object_)
        if (k == key) return &v;
    return nullptr;
}

Value& Value::set(std::string key, Value v) {
    if (type_ == Type::Null) type_ = Type::Object;
    for (auto& [k, old] : object_) {
        if (k == key) {
            old = std::move(v);
            return old;
        }
    }
    // Growing the vector can move its members, so a reference from an earlier set or a pointer
    // from find may dangle after this.
    object_.emplace_back(std::move(key), std::move(v));
    return object_.back().second;
}

bool operator==(const Value& a, const Value& b) {
    if (a.type_ != b.type_) return false;
    switch (a.type_) {
        case Value::Type::Null: return true;
        case Value::Type::Bool: return a.bool_ == b.bool_;
        case Value::Type::Number: {
            if (a.text_ == b.text_) return true;
            // Numbers spelled differently still match by value: "1" and "1.0" both parse to 1. The
            // text test comes first so that a number outside double's range, which as_f64 refuses,
            // still equals itself.
            auto x = a.as_f64(), y = b.as_f64();
            return x && y && *x == *y;
        }
        case Value::Type::String: return a.text_ == b.text_;
        case Value::Type::Array: return a.array_ == b.array_;
        case Value::Type::Object: {
            if (a.object_.size() != b.object_.size()) return false;
            // With equal sizes and unique keys, finding each member of a in b is enough, and
            // member order plays no part.
            for (const auto& [k, v] : a.object_) {
                const Value* o = b.find(k);
                if (!o || !(*o == v)) return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace corv::json
