/*
 * Non-template JSON helpers: parsing text into a Value, converting errors, and wording the tag
 * list for the enum codec's unknown-variant message.
 */
#include "core/json/json.hpp"

namespace corv::json {

CoreError json_error(const Error& e) { return CoreError::invalid_data(e.text()); }

std::variant<Value, Error> parse(std::string_view text) {
    Value v;
    // On a fault, anything already read into `v` is dropped.
    if (auto err = read_text(text, v)) return *err;
    return v;
}

std::string expected_tags(const std::string_view* tags, std::size_t n) {
    if (n == 1) return fmt::format("`{}`", tags[0]);
    if (n == 2) return fmt::format("`{}` or `{}`", tags[0], tags[1]);
    // Tags a, b, c give "one of `a`, `b`, `c`".
    std::string out = "one of ";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", tags[i]);
    }
    return out;
}

}  // namespace corv::json
