#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/utf8.hpp"

namespace corv::json {
namespace {

// Text that is not UTF-8 (a path, an archive entry's name, inside an error
// message or not): in the compact form each ill-formed part becomes U+FFFD,
// since the page takes only UTF-8 and an event refused for one byte would be
// lost. The pretty form of the launcher's own files keeps every byte: a name
// there must never turn silently into another name, and the reader refuses
// such a file as it refuses any text that is not UTF-8.
void append_text(std::string& out, std::string_view s, bool pretty) {
    if (!pretty && !is_utf8(s)) append_escaped(out, utf8_scrub(s));
    else append_escaped(out, s);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (auto escape = short_escape(c); !escape.empty()) {
            out += escape;
            continue;
        }
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(counts_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_ += ',';
    if (pretty_) newline_indent();
}

void Writer::key(std::string_view k) {
    if (counts_.back()++ > 0) out_ += ',';
    if (pretty_) newline_indent();
    append_text(out_, k, pretty_);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    counts_.push_back(0);
}

void Writer::close(char bracket) {
    std::uint32_t n = counts_.back();
    counts_.pop_back();
    if (pretty_ && n > 0) newline_indent();
    out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t n) {
    before_value();
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, p);
}

void Writer::number(std::int64_t n) {
    before_value();
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, p);
}

void Writer::number(double d) {
    before_value();
    if (!std::isfinite(d)) {
        out_ += "null";
        return;
    }
    char buf[40];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view s(buf, static_cast<std::size_t>(p - buf));
    out_ += s;
    if (s.find_first_of(".eE") == std::string_view::npos) out_ += ".0";
}

void Writer::raw_number(std::string_view raw) {
    before_value();
    out_ += raw;
}

void Writer::string(std::string_view s) {
    before_value();
    append_text(out_, s, pretty_);
}

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::Type::Null: null(); break;
        case Value::Type::Bool: boolean(v.as_bool()); break;
        case Value::Type::Number: raw_number(v.number_text()); break;
        case Value::Type::String: string(v.as_string()); break;
        case Value::Type::Array:
            begin_array();
            for (const auto& e : v.as_array()) value(e);
            end_array();
            break;
        case Value::Type::Object:
            begin_object();
            for (const auto& [k, e] : v.as_object()) {
                key(k);
                value(e);
            }
            end_object();
            break;
    }
}

}  // namespace corv::json
