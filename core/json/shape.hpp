// The shape of what a codec writes, as data: the front-end's types are made
// from it, so a record described once by its field table is not copied by
// hand on the other side.
//
// A shape is a JSON object:
//   {"type":"boolean"} {"type":"number"} {"type":"string"} {"type":"null"}
//   {"type":"any"}                          a value the codec cannot describe
//   {"type":"array","items":S}  {"type":"map","values":S}  {"type":"nullable","of":S}
//   {"type":"enum","tags":["a","b"]}
//   {"type":"record","name":"Settings"}     its fields are in `Shapes::write_records`
// A record's fields are {"key","shape","optional"}: optional when the writer
// may leave the key out; a nullable field written as null has a nullable shape.
//
// A codec of its own that writes a value as another type's codec would says
// so by `WrittenAs`; any other codec of its own is "any".
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/json.hpp"
#include "core/json/unit_variant.hpp"

namespace corv {
struct Uuid;
enum class AccountKind;
}  // namespace corv

namespace corv::json {

struct F32Codec;
struct AccountKindCodec;

template <class C>
struct WrittenAs {};
template <class E>
struct WrittenAs<LenientEnumList<E>> {
    using type = std::vector<E>;
};
// Codecs of other modules that read more forms than they write: the text form
// of a UUID, a number narrowed to 32 bits, an account kind's tag.
template <>
struct WrittenAs<Codec<Uuid>> {
    using type = std::string;
};
template <>
struct WrittenAs<F32Codec> {
    using type = double;
};
template <>
struct WrittenAs<AccountKindCodec> {
    using type = AccountKind;
};

class Shapes;
// Writes the shape of a value (or of the absent value, for a null-only answer)
// and registers the records it names.
using DescribeFn = void (*)(Shapes&, Writer&);

template <class T, class C = Codec<T>>
void describe(Shapes& shapes, Writer& w);

namespace shape_detail {
template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_text_map = false;
template <class V, class Cmp, class A>
inline constexpr bool is_text_map<std::map<std::string, V, Cmp, A>> = true;
template <class V, class H, class Eq, class A>
inline constexpr bool is_text_map<std::unordered_map<std::string, V, H, Eq, A>> = true;
template <class C>
inline constexpr bool is_unit_variant = false;
template <class E>
inline constexpr bool is_unit_variant<UnitVariantCodec<E>> = true;
}  // namespace shape_detail

class Shapes {
public:
    // The records named so far, by name, each as {"fields":[...]}.
    void write_records(Writer& w) const {
        w.begin_object();
        for (const auto& [name, record] : records_) {
            w.key(name);
            w.value(record.fields);
        }
        w.end_object();
    }
    // Two different records under one name cannot both become a front-end type.
    const std::vector<std::string>& conflicts() const { return conflicts_; }

    template <class T, class C>
    void write(Writer& w) {
        if constexpr (requires { typename WrittenAs<C>::type; }) {
            describe<typename WrittenAs<C>::type>(*this, w);
        } else if constexpr (!std::is_same_v<C, Codec<T>> && !shape_detail::is_unit_variant<C>) {
            simple(w, "any");
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
            simple(w, "null");
        } else if constexpr (std::is_same_v<T, bool>) {
            simple(w, "boolean");
        } else if constexpr (std::is_arithmetic_v<T>) {
            simple(w, "number");
        } else if constexpr (std::is_same_v<T, std::string>) {
            simple(w, "string");
        } else if constexpr (shape_detail::is_vector<T>) {
            w.begin_object();
            w.key("type");
            w.string("array");
            w.key("items");
            describe<typename T::value_type>(*this, w);
            w.end_object();
        } else if constexpr (shape_detail::is_optional<T>) {
            nullable<typename T::value_type>(w);
        } else if constexpr (shape_detail::is_text_map<T>) {
            w.begin_object();
            w.key("type");
            w.string("map");
            w.key("values");
            describe<typename T::mapped_type>(*this, w);
            w.end_object();
        } else if constexpr (IsEnum<T>) {
            w.begin_object();
            w.key("type");
            w.string("enum");
            w.key("tags");
            w.begin_array();
            for (const auto& tag : EnumTags<T>::tags) w.string(tag.first);
            w.end_array();
            w.end_object();
        } else if constexpr (IsRecord<T>) {
            add_record<T>();
            w.begin_object();
            w.key("type");
            w.string("record");
            w.key("name");
            w.string(Record<T>::name);
            w.end_object();
        } else {
            simple(w, "any");
        }
    }

private:
    // One address per record type, to tell two records of one name apart.
    template <class T>
    static constexpr char kRecordId = 0;

    struct Described {
        const void* id;
        Value fields;
    };

    static void simple(Writer& w, std::string_view type) {
        w.begin_object();
        w.key("type");
        w.string(type);
        w.end_object();
    }

    template <class T, class C = Codec<T>>
    void nullable(Writer& w) {
        w.begin_object();
        w.key("type");
        w.string("nullable");
        w.key("of");
        describe<T, C>(*this, w);
        w.end_object();
    }

    template <class T>
    void add_record() {
        const std::string name(Record<T>::name);
        if (auto it = records_.find(name); it != records_.end()) {
            if (it->second.id != &kRecordId<T>) conflicts_.push_back(name);
            return;
        }
        // Entered before its fields, so a record that contains itself ends.
        records_.emplace(name, Described{&kRecordId<T>, Value()});
        Writer fw;
        fw.begin_object();
        fw.key("fields");
        fw.begin_array();
        std::apply([&](const auto&... f) { (write_field(fw, f), ...); }, Record<T>::fields);
        fw.end_array();
        fw.end_object();
        records_[name].fields = std::get<Value>(parse(fw.str()));
    }

    // What the record's writer gives for one field (see `Codec<S>::write_field`).
    template <class F>
    void write_field(Writer& w, const F& f) {
        using M = typename F::Member;
        using C = typename F::CodecT;
        w.begin_object();
        w.key("key");
        w.string(f.key);
        w.key("shape");
        if (f.presence == Presence::Optional && shape_detail::is_optional<M>) {
            if constexpr (shape_detail::is_optional<M>) {
                if (f.omit_none) describe<typename M::value_type, C>(*this, w);
                else nullable<typename M::value_type, C>(w);
            }
        } else {
            describe<M, C>(*this, w);
        }
        w.key("optional");
        w.boolean(f.presence == Presence::Optional && f.omit_none);
        w.end_object();
    }

    std::map<std::string, Described> records_;
    std::vector<std::string> conflicts_;
};

template <class T, class C>
void describe(Shapes& shapes, Writer& w) {
    shapes.write<T, C>(w);
}

}  // namespace corv::json
