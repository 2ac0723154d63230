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
// A tagged record is {"tag":"<key>","cases":[{"tag":"<text>","fields":[...]}]}
// instead, each case with every field it is written with beside the tag.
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
#include "core/json/tagged.hpp"
#include "core/json/unit_variant.hpp"

namespace corv {
struct Uuid;
enum class AccountKind;
}  // namespace corv

namespace corv::json {

struct F32Codec;
struct TextPairCodec;
struct AccountKindCodec;

template <class C>
struct WrittenAs {};
template <class E>
struct WrittenAs<LenientEnumList<E>> {
    using type = std::vector<E>;
};
// Codecs of other modules that read more forms than they write, or write a
// form the shapes have no word for: the text form of a UUID, a number narrowed
// to 32 bits, a pair of texts (an array of two), an account kind's tag.
template <>
struct WrittenAs<Codec<Uuid>> {
    using type = std::string;
};
template <>
struct WrittenAs<F32Codec> {
    using type = double;
};
template <>
struct WrittenAs<TextPairCodec> {
    using type = std::vector<std::string>;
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
template <class T>
inline constexpr bool is_written_with = false;
template <class T, class C>
inline constexpr bool is_written_with<WrittenWith<T, C>> = true;
template <class C>
inline constexpr bool is_unit_variant = false;
template <class E>
inline constexpr bool is_unit_variant<UnitVariantCodec<E>> = true;
template <class C>
struct RecordTable {};
template <class S, class Table>
struct RecordTable<RecordCodec<S, Table>> {
    using type = Table;
};
// An optional member whose field codec is its value's own: written as the value.
template <class M, class C>
inline constexpr bool written_as_value = false;
template <class T, class C>
inline constexpr bool written_as_value<std::optional<T>, C> = std::is_same_v<C, Codec<T>>;
template <class C>
struct KeyedValue {};
template <class S, class V, std::string S::*Key, V S::*Val>
struct KeyedValue<KeyedListCodec<S, V, Key, Val>> {
    using type = std::map<std::string, V>;
};
template <class C>
struct ListElement {};
template <class T, class C>
struct ListElement<ListCodec<T, C>> {
    using type = T;
    using codec = C;
};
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
        if constexpr (shape_detail::is_written_with<T>) {
            describe<typename T::type, typename T::codec>(*this, w);
        } else if constexpr (requires { typename WrittenAs<C>::type; }) {
            describe<typename WrittenAs<C>::type>(*this, w);
        } else if constexpr (requires { typename shape_detail::KeyedValue<C>::type; }) {
            describe<typename shape_detail::KeyedValue<C>::type>(*this, w);
        } else if constexpr (requires { typename shape_detail::RecordTable<C>::type; }) {
            record<typename shape_detail::RecordTable<C>::type>(w);
        } else if constexpr (requires { typename shape_detail::ListElement<C>::codec; }) {
            array<typename shape_detail::ListElement<C>::type, typename shape_detail::ListElement<C>::codec>(w);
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
            array<typename T::value_type, Codec<typename T::value_type>>(w);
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
            record<Record<T>>(w);
        } else if constexpr (IsTagged<T> || IsTaggedVariant<T>) {
            if (enter<Tagged<T>>()) records_[std::string(Tagged<T>::name)].fields = tagged_cases<T>();
            reference(w, Tagged<T>::name);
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

    template <class T, class C>
    void array(Writer& w) {
        w.begin_object();
        w.key("type");
        w.string("array");
        w.key("items");
        describe<T, C>(*this, w);
        w.end_object();
    }

    static void reference(Writer& w, std::string_view name) {
        w.begin_object();
        w.key("type");
        w.string("record");
        w.key("name");
        w.string(name);
        w.end_object();
    }

    // A record by its field table (a type's own `Record`, or another table
    // over the same type).
    template <class Table>
    void record(Writer& w) {
        if (enter<Table>()) {
            Writer fw;
            fw.begin_object();
            fw.key("fields");
            fields<Table>(fw);
            fw.end_object();
            records_[std::string(Table::name)].fields = std::get<Value>(parse(fw.str()));
        }
        reference(w, Table::name);
    }

    // True the first time the description `D` is named: its entry is then made
    // before its fields are described, so a record that contains itself ends.
    template <class D>
    bool enter() {
        const std::string name(D::name);
        if (auto it = records_.find(name); it != records_.end()) {
            if (it->second.id != &kRecordId<D>) conflicts_.push_back(name);
            return false;
        }
        records_.emplace(name, Described{&kRecordId<D>, Value()});
        return true;
    }

    template <class Table>
    void fields(Writer& w) {
        w.begin_array();
        std::apply([&](const auto&... f) { (write_field(w, f), ...); }, Table::fields);
        w.end_array();
    }

    template <class T>
    Value tagged_cases() {
        Writer w;
        w.begin_object();
        w.key("tag");
        w.string(Tagged<T>::tag_key);
        w.key("cases");
        w.begin_array();
        Codec<T>::for_each_case([&](auto I) {
            w.begin_object();
            w.key("tag");
            if constexpr (IsTaggedVariant<T>) {
                w.string(Tagged<T>::tags[I.value]);
                w.key("fields");
                fields<Record<std::variant_alternative_t<I.value, T>>>(w);
            } else {
                Codec<typename Codec<T>::Tag>::write(w, std::get<I.value>(Tagged<T>::cases).value);
                w.key("fields");
                fields<TaggedCaseFields<T, I.value>>(w);
            }
            w.end_object();
        });
        w.end_array();
        w.end_object();
        return std::get<Value>(parse(w.str()));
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
        } else if constexpr (shape_detail::written_as_value<M, C>) {
            // A case's value kept in an optional, written as the value itself.
            describe<typename M::value_type, C>(*this, w);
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
