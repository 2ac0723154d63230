// A JSON document held in memory, for the fields that keep any JSON value
// unchanged. Numbers keep their source text so nothing is lost in a round trip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corv::json {

class Value {
public:
    enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;  // document order; keys are unique

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : type_(Type::Bool), bool_(b) {}
    Value(const char* s) : type_(Type::String), text_(s) {}
    Value(std::string s) : type_(Type::String), text_(std::move(s)) {}
    Value(std::string_view s) : type_(Type::String), text_(s) {}
    Value(int n) : Value(static_cast<std::int64_t>(n)) {}
    Value(std::int64_t n);
    Value(std::uint64_t n);
    Value(Array a) : type_(Type::Array), array_(std::move(a)) {}
    Value(Object o) : type_(Type::Object), object_(std::move(o)) {}

    static Value number_from_text(std::string raw) {  // raw must be a JSON number
        Value v; v.type_ = Type::Number; v.text_ = std::move(raw); return v;
    }
    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::Null; }
    bool is_bool() const { return type_ == Type::Bool; }
    bool is_number() const { return type_ == Type::Number; }
    bool is_string() const { return type_ == Type::String; }
    bool is_array() const { return type_ == Type::Array; }
    bool is_object() const { return type_ == Type::Object; }

    bool as_bool() const { return bool_; }
    const std::string& as_string() const { return text_; }  // string text, or a number's source text
    const std::string& number_text() const { return text_; }
    std::optional<std::uint64_t> as_u64() const;
    std::optional<std::int64_t> as_i64() const;
    std::optional<double> as_f64() const;
    const Array& as_array() const { return array_; }
    Array& as_array() { return array_; }
    const Object& as_object() const { return object_; }
    Object& as_object() { return object_; }

    // Object access: nullptr when absent or not an object.
    const Value* find(std::string_view key) const;
    // Sets a member, replacing an existing one in place; makes null an object.
    Value& set(std::string key, Value v);
    void push_back(Value v) { array_.push_back(std::move(v)); }

    friend bool operator==(const Value& a, const Value& b);

private:
    Type type_ = Type::Null;
    bool bool_ = false;
    std::string text_;
    Array array_;
    Object object_;
};

}  // namespace corv::json
