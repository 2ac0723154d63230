/*
 * Reads JSON one value at a time, either by scanning text or by walking a Value tree, through
 * matching sets of calls. A caller peeks at or reads a value, or opens a container with
 * begin_object or begin_array and then alternates next_member or next_element with reading the
 * item, until Step::End. TextSource keeps a byte position that moves as values are consumed, while
 * ValueSource keeps a pointer to the current node and a stack of open containers. In both, the
 * first recorded failure sticks, and reads and steps then fail. For text, finish must follow the
 * outermost value, as nothing else looks at what comes after it.
 */
#include "core/json/source.hpp"

#include <fmt/format.h>

#include "core/error.hpp"

namespace corv::json {

std::string Error::text() const {
    // Errors from text count lines from 1, which leaves 0 free to mark an error from ValueSource.
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

// Decided by spelling, not by value: `1.0` and `1e5` are not integers, `-0` is.
bool Number::is_integer() const { return raw.find_first_of(".eE") == std::string_view::npos; }

std::string describe_number(std::string_view raw) {
    Number n{raw};
    if (n.is_integer()) return fmt::format("integer `{}`", raw);
    return fmt::format("floating point `{}`", raw);
}

std::string describe_value(const Value& v) {
    switch (v.type()) {
        case Value::Type::Null: return "null";
        case Value::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Type::Number: return describe_number(v.number_text());
        case Value::Type::String: return "string " + debug_quoted(v.as_string());
        case Value::Type::Array: return "sequence";
        case Value::Type::Object: return "map";
    }
    return "value";
}

// ---------------------------------------------------------------- text

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Packs six bits into each continuation byte, and the lead byte takes the rest. U+20AC gives E2 82
// AC: 0x20AC >> 12 is 2, the middle six bits are 0x02 and the low six 0x2C.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
    unsigned char c = s[i];
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, and bytes
    // above F4 would pass U+10FFFF. A stray continuation byte also gives 0.
    std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // Must come before s[i + 1] is read, since a sequence may be cut off by the end of the text.
    if (len == 0 || i + len > s.size()) return 0;
    unsigned char c1 = s[i + 1];
    if ((c1 & 0xC0) != 0x80) return 0;
    // E0 and F0 need a higher second byte, or the sequence would be an overlong form. The F4 test
    // further down keeps the result at or below U+10FFFF.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;  // UTF-16 surrogates
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return len;
}

}  // namespace

void TextSource::fail_at(std::string message, std::size_t consumed) {
    // Keeps the first error, and also means the scan from the start of the text runs at most once
    // per source.
    if (failed_) return;
    failed_ = true;
    if (consumed > s_.size()) consumed = s_.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < consumed; ++k) {
        if (s_[k] == '\n') { ++line; line_start = k + 1; }
    }
    error_ = Error{std::move(message), line, consumed - line_start};
}

void TextSource::fail(std::string message) { fail_at(std::move(message), i_); }

void TextSource::skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
}

// Judges by the first byte alone, so `txt` still counts as Bool until eat_literal compares the
// rest. Leaves i_ on that byte, where the read and begin methods expect it. Reaching the end or a
// byte that starts no value is recorded as an error.
Kind TextSource::peek() {
    if (failed_) return Kind::Invalid;
    skip_ws();
    if (i_ >= s_.size()) {
        fail_at("EOF while parsing a value", i_);
        return Kind::Invalid;
    }
    switch (s_[i_]) {
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        case '-': return Kind::Number;
        default:
            if (is_digit(s_[i_])) return Kind::Number;
            fail_at("expected value", i_ + 1);
            return Kind::Invalid;
    }
}

// Moves i_ only after a full match. `nulx` fails at column 4, while `nul` is reported as an early
// end. In `nullx` the word matches, and the x is left for next_item or finish to reject.
bool TextSource::eat_literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (i_ + k >= s_.size()) {
            fail_at("EOF while parsing a value", s_.size());
            return false;
        }
        if (s_[i_ + k] != word[k]) {
            fail_at("expected ident", i_ + k + 1);
            return false;
        }
    }
    i_ += word.size();
    return true;
}

// Here and in the other typed reads, a valid start of another kind gives false with no error
// recorded and only whitespace passed. The caller can then try another kind or call
// fail_invalid_type.
bool TextSource::read_null() {
    if (peek() != Kind::Null) return false;
    return eat_literal("null");
}

bool TextSource::read_bool(bool& out) {
    if (peek() != Kind::Bool) return false;
    // peek has already limited the byte to t or f, so one comparison picks the word. `out` is set
    // before the word is checked and means nothing if the read fails.
    out = s_[i_] == 't';
    return eat_literal(out ? "true" : "false");
}

bool TextSource::scan_number(std::string_view& raw) {
    std::size_t start = i_, k = i_, n = s_.size();
    // Takes the index where a digit was needed. `1.x` fails at index 2, reported as column 3,
    // while `1.` is an early end.
    auto bad = [&](std::size_t at) {
        if (at >= n) fail_at("EOF while parsing a value", n);
        else fail_at("invalid number", at + 1);
        return false;
    };
    if (k < n && s_[k] == '-') ++k;
    if (k >= n || !is_digit(s_[k])) return bad(k);
    // A leading zero ends the integer part. `01` therefore yields `0`, and the 1 left behind is
    // rejected by whichever of next_item or finish comes next.
    if (s_[k] == '0') {
        ++k;
    } else {
        while (k < n && is_digit(s_[k])) ++k;
    }
    if (k < n && s_[k] == '.') {
        ++k;
        if (k >= n || !is_digit(s_[k])) return bad(k);
        while (k < n && is_digit(s_[k])) ++k;
    }
    if (k < n && (s_[k] == 'e' || s_[k] == 'E')) {
        ++k;
        if (k < n && (s_[k] == '+' || s_[k] == '-')) ++k;
        if (k >= n || !is_digit(s_[k])) return bad(k);
        while (k < n && is_digit(s_[k])) ++k;
    }
    // A view into the document with no conversion, so there is no overflow or rounding here, but
    // it lives only as long as the text.
    raw = s_.substr(start, k - start);
    i_ = k;
    return true;
}

bool TextSource::read_number(Number& out) {
    if (peek() != Kind::Number) return false;
    return scan_number(out.raw);
}

bool TextSource::scan_string(std::string_view& out, std::string& scratch) {
    // s_[i_] is the opening quote.
    std::size_t n = s_.size();
    // `run` marks the start of bytes not yet copied to scratch. It matters only once an escape has
    // been met, as a string without escapes is returned as a view of the document.
    std::size_t k = i_ + 1, run = k;
    bool copied = false;
    for (;;) {
        // Fast scan over plain ASCII.
        while (k < n) {
            unsigned char c = s_[k];
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++k;
        }
        if (k >= n) {
            fail_at("EOF while parsing a string", n);
            return false;
        }
        unsigned char c = s_[k];
        if (c == '"') {
            if (!copied) {
                out = s_.substr(i_ + 1, k - i_ - 1);
            } else {
                scratch.append(s_.data() + run, k - run);
                // This view lasts only until scratch changes, so a caller that reuses the buffer
                // must be done with the string before reading the next one.
                out = scratch;
            }
            i_ = k + 1;
            return true;
        }
        if (c >= 0x80) {
            std::size_t len = utf8_len(s_, k);
            if (len == 0) {
                fail_at("invalid unicode code point", k + 1);
                return false;
            }
            // A valid sequence stays part of the current run and is copied, if at all, byte for
            // byte.
            k += len;
            continue;
        }
        if (c < 0x20) {
            fail_at("control character (\\u0000-\\u001F) found while parsing a string", k + 1);
            return false;
        }
        // Escape: switch to the copying path.
        if (!copied) {
            scratch.clear();
            copied = true;
        }
        // Flushes the plain bytes before the backslash. For `a\nb` this appends a, the switch
        // appends a newline, run moves to b, and the closing quote appends b.
        scratch.append(s_.data() + run, k - run);
        ++k;
        if (k >= n) {
            fail_at("EOF while parsing a string", n);
            return false;
        }
        char e = s_[k++];
        switch (e) {
            case '"': scratch += '"'; break;
            case '\\': scratch += '\\'; break;
            case '/': scratch += '/'; break;
            case 'b': scratch += '\b'; break;
            case 'f': scratch += '\f'; break;
            case 'n': scratch += '\n'; break;
            case 'r': scratch += '\r'; break;
            case 't': scratch += '\t'; break;
            case 'u': {
                // Reads four hex digits at k and moves k past them only on success. `00e9` builds
                // 0, 0, 14, then 14 * 16 + 9 = 233.
                auto read_hex = [&](std::uint32_t& cp) {
                    if (k + 4 > n) {
                        fail_at("EOF while parsing a string", n);
                        return false;
                    }
                    cp = 0;
                    for (int j = 0; j < 4; ++j) {
                        int h = hex_val(s_[k + j]);
                        if (h < 0) {
                            fail_at("invalid escape", k + j + 1);
                            return false;
                        }
                        cp = cp * 16 + static_cast<std::uint32_t>(h);
                    }
                    k += 4;
                    return true;
                };
                std::uint32_t cp;
                if (!read_hex(cp)) return false;
                // A low surrogate is valid only as the second half of a pair, which the branch
                // below consumes together with its first half.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    fail_at("lone leading surrogate in hex escape", k);
                    return false;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (k + 2 > n || s_[k] != '\\' || s_[k + 1] != 'u') {
                        fail_at("unexpected end of hex escape", k);
                        return false;
                    }
                    k += 2;
                    std::uint32_t lo;
                    if (!read_hex(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) {
                        fail_at("lone leading surrogate in hex escape", k);
                        return false;
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(scratch, cp);
                break;
            }
            default:
                // k is already past the escape letter, so it is the consumed count without adding
                // 1.
                fail_at("invalid escape", k);
                return false;
        }
        run = k;
    }
}

bool TextSource::read_string(std::string_view& out, std::string& scratch) {
    if (peek() != Kind::String) return false;
    return scan_string(out, scratch);
}

bool TextSource::read_string(std::string& out) {
    std::string scratch;
    std::string_view v;
    if (!read_string(v, scratch)) return false;
    // Equal pointers mean an escape forced a copy, so the buffer can be moved out. Otherwise v
    // points into the document and must be copied.
    if (v.data() == scratch.data()) out = std::move(scratch);
    else out.assign(v);
    return true;
}

bool TextSource::enter() {
    // 128 nested containers are accepted and the 129th fails. This also bounds the recursion in
    // skip, which opens each container through here.
    if (++depth_ > kMaxDepth) {
        fail_at("recursion limit exceeded", i_ + 1);
        return false;
    }
    ++i_;
    first_.push_back(true);
    return true;
}

bool TextSource::begin_object() {
    if (peek() != Kind::Object) return false;
    return enter();
}

bool TextSource::begin_array() {
    if (peek() != Kind::Array) return false;
    return enter();
}

// The step from one member or element to the next: the closing character
// ends the container, the first item needs no comma, every later one needs
// one and may not be the closing character after it.
Step TextSource::next_item(char close, std::string_view eof, std::string_view expected) {
    // Needs an open container, because first_.back() is read below. Each End undoes the depth_ and
    // first_ changes made by enter, so the two stay in step.
    if (failed_) return Step::Error;
    skip_ws();
    const std::size_t n = s_.size();
    if (i_ >= n) {
        fail_at(std::string(eof), n);
        return Step::Error;
    }
    if (s_[i_] == close) {
        ++i_;
        --depth_;
        first_.pop_back();
        return Step::End;
    }
    // Only the closing character is ruled out for a first item. In `[,1]` the comma is returned as
    // an Item and rejected when the element is read.
    if (first_.back()) {
        first_.back() = false;
        return Step::Item;
    }
    if (s_[i_] != ',') {
        fail_at(std::string(expected), i_ + 1);
        return Step::Error;
    }
    ++i_;
    skip_ws();
    if (i_ >= n) {
        fail_at(std::string(eof), n);
        return Step::Error;
    }
    if (s_[i_] == close) {
        fail_at("trailing comma", i_ + 1);
        return Step::Error;
    }
    return Step::Item;
}

Step TextSource::next_member(std::string_view& key, std::string& scratch) {
    constexpr std::string_view kEof = "EOF while parsing an object";
    if (Step st = next_item('}', kEof, "expected `,` or `}`"); st != Step::Item) return st;
    // Indexing needs no bounds check, because next_item returns Item only with i_ on a byte that
    // is not whitespace.
    if (s_[i_] != '"') {
        fail_at("key must be a string", i_ + 1);
        return Step::Error;
    }
    if (!scan_string(key, scratch)) return Step::Error;
    skip_ws();
    if (i_ >= s_.size()) {
        fail_at(std::string(kEof), s_.size());
        return Step::Error;
    }
    if (s_[i_] != ':') {
        fail_at("expected `:`", i_ + 1);
        return Step::Error;
    }
    // The value is still unread. The caller must read or skip it before the next call, or
    // next_item will find the value where it needs a comma or brace.
    ++i_;
    return Step::Item;
}

Step TextSource::next_element() { return next_item(']', "EOF while parsing a list", "expected `,` or `]`"); }

// Discarded values are parsed in full, so an error inside an ignored member still fails the
// document.
bool TextSource::skip() {
    switch (peek()) {
        case Kind::Null: return read_null();
        case Kind::Bool: { bool b; return read_bool(b); }
        case Kind::Number: { Number num; return read_number(num); }
        case Kind::String: {
            std::string scratch;
            std::string_view v;
            return read_string(v, scratch);
        }
        case Kind::Array: return for_each_element(*this, [&] { return skip(); });
        case Kind::Object: return for_each_member(*this, [&](std::string_view) { return skip(); });
        case Kind::Invalid: return false;
    }
    return false;
}

bool TextSource::finish() {
    if (failed_) return false;
    skip_ws();
    if (i_ < s_.size()) {
        fail_at("trailing characters", i_ + 1);
        return false;
    }
    return true;
}

// Consumes a scalar but only peeks at a container. An invalid type error therefore points to the
// end of a scalar, such as column 5 for `"abc"` at the start, but just before an opening bracket.
std::string TextSource::describe_next() {
    switch (peek()) {
        case Kind::Null: read_null(); return "null";
        case Kind::Bool: {
            bool b = false;
            read_bool(b);
            return b ? "boolean `true`" : "boolean `false`";
        }
        case Kind::Number: {
            Number num;
            if (!read_number(num)) return {};
            return describe_number(num.raw);
        }
        case Kind::String: {
            std::string str;
            if (!read_string(str)) return {};
            return "string " + debug_quoted(str);
        }
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
        case Kind::Invalid: return {};
    }
    return {};
}

void TextSource::fail_invalid_type(std::string_view expected) {
    if (failed_) return;
    std::string what = describe_next();
    if (failed_) return;  // the value itself was malformed: that error stands
    fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

void TextSource::fail_invalid_value(std::string_view unexpected, std::string_view expected) {
    // Uses the current position, so if the value has already been read the error points just past
    // it.
    fail(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

// ---------------------------------------------------------------- value

void ValueSource::fail(std::string message) {
    if (failed_) return;
    failed_ = true;
    error_ = Error{std::move(message), 0, 0};
}

void ValueSource::fail_invalid_type(std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe_value(*cur_), expected));
}

void ValueSource::fail_invalid_value(std::string_view unexpected, std::string_view expected) {
    fail(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Kind ValueSource::peek() {
    if (failed_) return Kind::Invalid;
    switch (cur_->type()) {
        case Value::Type::Null: return Kind::Null;
        case Value::Type::Bool: return Kind::Bool;
        case Value::Type::Number: return Kind::Number;
        case Value::Type::String: return Kind::String;
        case Value::Type::Array: return Kind::Array;
        case Value::Type::Object: return Kind::Object;
    }
    return Kind::Invalid;
}

bool ValueSource::read_null() { return !failed_ && cur_->is_null(); }

// As with text, a value of another kind gives false without recording an error, and here nothing
// moves either.
bool ValueSource::read_bool(bool& out) {
    if (failed_ || !cur_->is_bool()) return false;
    out = cur_->as_bool();
    return true;
}

bool ValueSource::read_number(Number& out) {
    if (failed_ || !cur_->is_number()) return false;
    out.raw = cur_->number_text();
    return true;
}

bool ValueSource::read_string(std::string_view& out, std::string&) {
    if (failed_ || !cur_->is_string()) return false;
    out = cur_->as_string();
    return true;
}

bool ValueSource::read_string(std::string& out) {
    if (failed_ || !cur_->is_string()) return false;
    out = cur_->as_string();
    return true;
}

bool ValueSource::begin_object() {
    if (failed_ || !cur_->is_object()) return false;
    // Each open container has its own index, so after a nested one ends the outer one resumes at
    // its next item.
    stack_.push_back(Frame{cur_, 0});
    return true;
}

bool ValueSource::begin_array() {
    if (failed_ || !cur_->is_array()) return false;
    stack_.push_back(Frame{cur_, 0});
    return true;
}

// Past the last of the open container's `size` items: back to the container.
bool ValueSource::leave_if_done(std::size_t size) {
    if (stack_.back().index < size) return false;
    // Makes the container current again, so an invalid type reported after End describes it and
    // not its last item.
    cur_ = stack_.back().container;
    stack_.pop_back();
    return true;
}

Step ValueSource::next_member(std::string_view& key, std::string&) {
    if (failed_) return Step::Error;
    const auto& obj = stack_.back().container->as_object();
    if (leave_if_done(obj.size())) return Step::End;
    // The index advances as the item is handed out, not when it is read. A caller may leave the
    // value untouched and still step on, unlike with text.
    const auto& [name, value] = obj[stack_.back().index++];
    key = name;
    cur_ = &value;
    return Step::Item;
}

Step ValueSource::next_element() {
    if (failed_) return Step::Error;
    const auto& arr = stack_.back().container->as_array();
    if (leave_if_done(arr.size())) return Step::End;
    // cur_ points into the tree without owning it, so the tree must outlive this source and stay
    // unchanged while it is read.
    cur_ = &arr[stack_.back().index++];
    return Step::Item;
}

}  // namespace corv::json
