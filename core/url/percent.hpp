// Percent-encoding of URL components and the UTF-8 clean-up of input text.
#pragma once

#include <string>
#include <string_view>

namespace corv::url::detail {

// Each set holds every C0 control, every byte above '~' (so every byte of a
// non-ASCII character's UTF-8 form) and the extra characters listed for it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

inline bool in_encode_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    std::string_view extra;
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: extra = " \"<>`"; break;
        case EncodeSet::Query: extra = " \"#<>"; break;
        case EncodeSet::SpecialQuery: extra = " \"#<>'"; break;
        case EncodeSet::Path: extra = " \"#<>?^`{}"; break;
        case EncodeSet::Userinfo: extra = " \"#<>?^`{}/:;=@[\\]|"; break;
    }
    return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// "%" and the byte's two hexadecimal digits, upper case.
inline void append_percent(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    append_percent(out, c);
}

inline void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
    for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view s);

}  // namespace corv::url::detail

namespace corv::url {
// A text as one URL path segment or query value: ASCII letters, digits and
// "-._~" are kept, every other byte of the UTF-8 text becomes "%XX" (upper
// case), a space included ("%20", never "+").
std::string percent_encode(std::string_view s);

// Percent-decoding as the URL Standard does it: a "%" not followed by two hex
// digits stays as it is.
using detail::percent_decode;
}  // namespace corv::url
