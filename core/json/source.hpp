// Pull readers over JSON text and over an in-memory Value. Record readers are
// written once against this interface and work on both.
//
// Conventions: every call returns false (or Step::Error) after recording the
// first error; later errors are ignored so the first fault is the one reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace corv::json {

constexpr int kMaxDepth = 128;

// A reading failure: the reader's description and, when reading text, the
// position where it stopped.
struct Error {
    std::string message;
    std::size_t line = 0;    // 0: no position (reading an in-memory value)
    std::size_t column = 0;
    std::string text() const;  // "{} at line {} column {}" or the bare message
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid };
enum class Step : std::uint8_t { Item, End, Error };

// A number as written in the document.
struct Number {
    std::string_view raw;
    bool is_integer() const;  // no fraction, no exponent
    bool negative() const { return !raw.empty() && raw[0] == '-'; }
};

class TextSource {
public:
    explicit TextSource(std::string_view text) : s_(text) {}

    Kind peek();  // kind of the next value; Invalid at end or on a bad byte
    bool read_null();
    bool read_bool(bool& out);
    bool read_number(Number& out);
    // Decoded string; `out` may point into the document (no escapes) or into `scratch`.
    bool read_string(std::string_view& out, std::string& scratch);
    bool read_string(std::string& out);
    bool begin_object();
    Step next_member(std::string_view& key, std::string& scratch);
    bool begin_array();
    Step next_element();
    bool skip();    // a complete, valid value, discarded
    bool finish();  // nothing but whitespace left

    void fail(std::string message);
    // "invalid type: <the next value>, expected <expected>"
    void fail_invalid_type(std::string_view expected);
    // "invalid value: <unexpected>, expected <expected>"
    void fail_invalid_value(std::string_view unexpected, std::string_view expected);
    bool failed() const { return failed_; }
    const Error& error() const { return error_; }

private:
    void skip_ws();
    bool eat_literal(std::string_view word);
    bool scan_number(std::string_view& raw);
    bool scan_string(std::string_view& out, std::string& scratch);
    bool enter();
    Step next_item(char close, std::string_view eof, std::string_view expected);
    void fail_at(std::string message, std::size_t consumed);
    std::string describe_next();

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
    // Container state: whether the first member/element was read yet.
    std::vector<bool> first_;
    bool failed_ = false;
    Error error_;
};

class ValueSource {
public:
    explicit ValueSource(const Value& root) : cur_(&root) {}

    Kind peek();
    bool read_null();
    bool read_bool(bool& out);
    bool read_number(Number& out);
    bool read_string(std::string_view& out, std::string& scratch);
    bool read_string(std::string& out);
    bool begin_object();
    Step next_member(std::string_view& key, std::string& scratch);
    bool begin_array();
    Step next_element();
    bool skip() { return true; }
    bool finish() { return !failed_; }

    void fail(std::string message);
    void fail_invalid_type(std::string_view expected);
    void fail_invalid_value(std::string_view unexpected, std::string_view expected);
    bool failed() const { return failed_; }
    const Error& error() const { return error_; }

private:
    struct Frame {
        const Value* container;
        std::size_t index;
    };
    bool leave_if_done(std::size_t size);
    const Value* cur_;
    std::vector<Frame> stack_;
    bool failed_ = false;
    Error error_;
};

// Reads an array or object whose opening token is next: `each` reads one
// element (or the value of one member, given its key) and gives false on a
// failure. The key may point into a buffer reused by the next member.
template <class Src, class F>
bool for_each_element(Src& s, F&& each) {
    if (!s.begin_array()) return false;
    for (;;) {
        Step st = s.next_element();
        if (st == Step::End) return true;
        if (st == Step::Error || !each()) return false;
    }
}

template <class Src, class F>
bool for_each_member(Src& s, F&& each) {
    if (!s.begin_object()) return false;
    std::string scratch;
    std::string_view key;
    for (;;) {
        Step st = s.next_member(key, scratch);
        if (st == Step::End) return true;
        if (st == Step::Error || !each(key)) return false;
    }
}

// Text of an unexpected value the way the error messages show it
// (`string "x"`, `integer \`5\``, `floating point \`1.5\``, `boolean \`true\``,
// `null`, `map`, `sequence`).
std::string describe_value(const Value& v);
std::string describe_number(std::string_view raw);

}  // namespace corv::json
