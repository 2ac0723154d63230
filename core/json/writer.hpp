// Token writer for the two output forms: compact (commands, requests) and the
// pretty form of the launcher's own files (two-space indentation, no trailing
// line break, empty containers as `{}` and `[]`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corv::json {

class Value;

class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();
    void null();
    void boolean(bool b);
    void number(std::uint64_t n);
    void number(std::int64_t n);
    void number(double d);
    void raw_number(std::string_view raw);
    void string(std::string_view s);
    void value(const Value& v);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline_indent();
    void open(char bracket);
    void close(char bracket);

    bool pretty_;
    std::string out_;
    // One entry per open container: number of items written so far.
    std::vector<std::uint32_t> counts_;
    bool after_key_ = false;
};

void append_escaped(std::string& out, std::string_view s);

}  // namespace corv::json
