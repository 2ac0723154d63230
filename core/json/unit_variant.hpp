// An enumeration read from its tag, or from an object whose one key is the
// tag with the value null (the form some writers give a unit variant);
// written as the tag. A field codec over the enumeration's `EnumTags`:
//   required<UnitVariantCodec<Origin>>("origin", &File::origin)
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json/codec.hpp"

namespace corv::json {

template <class E>
struct UnitVariantCodec {
    static constexpr std::string_view expected = Codec<E>::expected;

    template <class Src>
    static bool read_tag(Src& s, E& out, std::string_view tag) {
        if (auto v = Codec<E>::from_tag(tag)) {
            out = *v;
            return true;
        }
        s.fail(fmt::format("unknown variant `{}`, expected {}", tag, Codec<E>::expected_list()));
        return false;
    }

    template <class Src>
    static bool read(Src& s, E& out) {
        const std::string tags = Codec<E>::expected_list();
        const std::string one_of = tags.starts_with("one of ") ? tags : "one of " + tags;
        if (s.peek() == Kind::String) {
            std::string scratch;
            std::string_view tag;
            return s.read_string(tag, scratch) && read_tag(s, out, tag);
        }
        if (s.peek() != Kind::Object) return s.fail_invalid_type(tags), false;
        std::size_t keys = 0;
        bool ok = for_each_member(s, [&](std::string_view key) {
            if (++keys > 1) return s.fail(fmt::format("invalid length {}, expected {}", keys, one_of)), false;
            if (!read_tag(s, out, key)) return false;
            if (s.peek() != Kind::Null) return s.fail_invalid_type(fmt::format("null after {}", tags)), false;
            return s.read_null();
        });
        if (ok && keys == 0) return s.fail(fmt::format("invalid length 0, expected {}", one_of)), false;
        return ok;
    }
    static void write(Writer& w, E e) { Codec<E>::write(w, e); }
};

}  // namespace corv::json
