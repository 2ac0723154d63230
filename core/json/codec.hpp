// Declarative records: a record is described once, as a list of fields with
// key, type and presence; reader and writer both come from that description.
//
//   template <> struct corv::json::Record<Settings> {
//       static constexpr std::string_view name = "Settings";
//       static constexpr auto fields = std::make_tuple(
//           defaulted("memoryAuto", &Settings::memoryAuto),
//           required("id", &Settings::id),
//           optional("note", &Settings::note));   // member is std::optional<T>
//   };
//
// Reading accepts the object form (byte-exact keys, unknown keys skipped but
// validated, duplicates refused) and the array form (values in field order,
// missing trailing values only where defaulted or optional).
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json/source.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace corv::json {

template <class T, class Enable = void>
struct Codec;  // static bool read(Src&, T&); static void write(Writer&, const T&); expected text

template <class T>
struct Record;  // name + fields, specialised per record

template <class E>
struct EnumTags;  // static constexpr std::array<std::pair<std::string_view, E>, N> tags

template <class K, class Enable = void>
struct KeyCodec;  // map keys other than text

template <class T>
concept IsRecord = requires { Record<T>::name; Record<T>::fields; };
template <class T>
concept IsEnum = requires { EnumTags<T>::tags; };

enum class Presence : std::uint8_t { Required, Optional, Defaulted, DefaultedOrNull };

template <class S, class M, class C>
struct Field {
    std::string_view key;
    M S::*member;
    Presence presence;
    bool omit_none;  // an optional left out instead of written as null
    using Struct = S;
    using Member = M;
    using CodecT = C;
};

template <class T>
struct OptionalInner;
template <class T>
struct OptionalInner<std::optional<T>> {
    using type = T;
};

template <class C = void, class S, class M>
constexpr auto required(std::string_view key, M S::*m) {
    return Field<S, M, std::conditional_t<std::is_void_v<C>, Codec<M>, C>>{key, m, Presence::Required, false};
}
template <class C = void, class S, class M>
constexpr auto defaulted(std::string_view key, M S::*m) {
    return Field<S, M, std::conditional_t<std::is_void_v<C>, Codec<M>, C>>{key, m, Presence::Defaulted, false};
}
// As `defaulted`, and null reads as the key left out.
template <class C = void, class S, class M>
constexpr auto defaulted_or_null(std::string_view key, M S::*m) {
    return Field<S, M, std::conditional_t<std::is_void_v<C>, Codec<M>, C>>{key, m, Presence::DefaultedOrNull, false};
}
// Member is std::optional<T>; a missing key and null both give none; none is written as null.
template <class C = void, class S, class M>
constexpr auto optional(std::string_view key, M S::*m) {
    using Inner = typename OptionalInner<M>::type;
    return Field<S, M, std::conditional_t<std::is_void_v<C>, Codec<Inner>, C>>{key, m, Presence::Optional, false};
}
// As `optional`, but none leaves the key out when writing.
template <class C = void, class S, class M>
constexpr auto optional_omit(std::string_view key, M S::*m) {
    using Inner = typename OptionalInner<M>::type;
    return Field<S, M, std::conditional_t<std::is_void_v<C>, Codec<Inner>, C>>{key, m, Presence::Optional, true};
}

// ---- scalars ----

template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    template <class Src>
    static bool read(Src& s, bool& out) {
        if (s.peek() != Kind::Bool) return s.fail_invalid_type(expected), false;
        return s.read_bool(out);
    }
    static void write(Writer& w, bool b) { w.boolean(b); }
};

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view expected = int_name<T>();
    template <class Src>
    static bool read(Src& s, T& out) {
        if (s.peek() != Kind::Number) return s.fail_invalid_type(expected), false;
        Number n;
        if (!s.read_number(n)) return false;
        if (!n.is_integer())
            return s.fail(fmt::format("invalid type: {}, expected {}", describe_number(n.raw), expected)), false;
        // Parse in the widest type of the same signedness, then check the width.
        if (n.negative()) {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(n.raw.data(), n.raw.data() + n.raw.size(), v);
            if (ec != std::errc() || p != n.raw.data() + n.raw.size() || std::is_unsigned_v<T> ||
                v < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                return s.fail_invalid_value(describe_number(n.raw), expected), false;
            out = static_cast<T>(v);
        } else {
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(n.raw.data(), n.raw.data() + n.raw.size(), v);
            if (ec != std::errc() || p != n.raw.data() + n.raw.size() ||
                v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return s.fail_invalid_value(describe_number(n.raw), expected), false;
            out = static_cast<T>(v);
        }
        return true;
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) w.number(static_cast<std::int64_t>(v));
        else w.number(static_cast<std::uint64_t>(v));
    }
};

template <>
struct Codec<double> {
    static constexpr std::string_view expected = "f64";
    template <class Src>
    static bool read(Src& s, double& out) {
        if (s.peek() != Kind::Number) return s.fail_invalid_type(expected), false;
        Number n;
        if (!s.read_number(n)) return false;
        auto [p, ec] = std::from_chars(n.raw.data(), n.raw.data() + n.raw.size(), out);
        if (ec != std::errc()) return s.fail("number out of range"), false;
        (void)p;
        return true;
    }
    static void write(Writer& w, double d) { w.number(d); }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    template <class Src>
    static bool read(Src& s, std::string& out) {
        if (s.peek() != Kind::String) return s.fail_invalid_type(expected), false;
        return s.read_string(out);
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
    static constexpr std::string_view expected = "any valid JSON value";
    template <class Src>
    static bool read(Src& s, Value& out);
    static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---- containers ----

// A list, each element read and written by `C`.
template <class T, class C = Codec<T>>
struct ListCodec {
    static constexpr std::string_view expected = "a sequence";
    template <class Src>
    static bool read(Src& s, std::vector<T>& out) {
        if (s.peek() != Kind::Array) return s.fail_invalid_type(expected), false;
        out.clear();
        return for_each_element(s, [&] { return C::read(s, out.emplace_back()); });
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) C::write(w, e);
        w.end_array();
    }
};

template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};

// A nullable value inside a container (an optional field is declared with `optional`).
template <class T>
struct Codec<std::optional<T>> {
    static constexpr std::string_view expected = Codec<T>::expected;
    template <class Src>
    static bool read(Src& s, std::optional<T>& out) {
        if (s.peek() == Kind::Null) { out.reset(); return s.read_null(); }
        out.emplace();
        return Codec<T>::read(s, *out);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

template <>
struct KeyCodec<std::string> {
    template <class Src>
    static bool parse(Src&, std::string_view k, std::string& out) { out.assign(k); return true; }
    static std::string text(const std::string& k) { return k; }
};

template <class MapT>
struct MapCodec {
    using K = typename MapT::key_type;
    using V = typename MapT::mapped_type;
    static constexpr std::string_view expected = "a map";
    template <class Src>
    static bool read(Src& s, MapT& out) {
        if (s.peek() != Kind::Object) return s.fail_invalid_type(expected), false;
        out.clear();
        return for_each_member(s, [&](std::string_view key) {
            K k;
            if (!KeyCodec<K>::parse(s, key, k)) return false;
            V v{};
            if (!Codec<V>::read(s, v)) return false;
            out.insert_or_assign(std::move(k), std::move(v));  // a repeated key keeps the later value
            return true;
        });
    }
    static void write(Writer& w, const MapT& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(KeyCodec<K>::text(k));
            Codec<V>::write(w, v);
        }
        w.end_object();
    }
};

template <class K, class V, class Cmp, class A>
struct Codec<std::map<K, V, Cmp, A>> : MapCodec<std::map<K, V, Cmp, A>> {};

template <class K, class V, class H, class Eq, class A>
struct Codec<std::unordered_map<K, V, H, Eq, A>> : MapCodec<std::unordered_map<K, V, H, Eq, A>> {};

// A list of records written as one object, in the list's order: each
// record's text member `Key` is a key, its member `Val` that key's value.
template <class S, class V, std::string S::*Key, V S::*Val>
struct KeyedListCodec {
    static constexpr std::string_view expected = "a map";
    template <class Src>
    static bool read(Src& s, std::vector<S>& out) {
        if (s.peek() != Kind::Object) return s.fail_invalid_type(expected), false;
        out.clear();
        return for_each_member(s, [&](std::string_view key) {
            S& entry = out.emplace_back();
            entry.*Key = std::string(key);
            return Codec<V>::read(s, entry.*Val);
        });
    }
    static void write(Writer& w, const std::vector<S>& list) {
        w.begin_object();
        for (const S& entry : list) {
            w.key(entry.*Key);
            Codec<V>::write(w, entry.*Val);
        }
        w.end_object();
    }
};

// A value written by a codec other than its type's own (a reduced form, a
// list written as one object), kept as a type of its own so that the writer
// and the shape of an answer come from one type.
template <class T, class C>
struct WrittenWith {
    using type = T;
    using codec = C;
    T value;
};

template <class T, class C>
struct Codec<WrittenWith<T, C>> {
    static void write(Writer& w, const WrittenWith<T, C>& v) { C::write(w, v.value); }
};

// ---- enumerations written as text tags ----

std::string expected_tags(const std::string_view* tags, std::size_t n);

template <class E>
struct Codec<E, std::enable_if_t<IsEnum<E>>> {
    static constexpr std::string_view expected = "variant identifier";
    template <class Src>
    static bool read(Src& s, E& out) {
        if (s.peek() != Kind::String) return s.fail_invalid_type(expected), false;
        std::string scratch;
        std::string_view tag;
        if (!s.read_string(tag, scratch)) return false;
        if (auto v = from_tag(tag)) { out = *v; return true; }
        s.fail(fmt::format("unknown variant `{}`, expected {}", tag, expected_list()));
        return false;
    }
    static std::optional<E> from_tag(std::string_view tag) {
        for (const auto& [t, v] : EnumTags<E>::tags)
            if (t == tag) return v;
        return std::nullopt;
    }
    static std::string_view tag(E e) {
        for (const auto& [t, v] : EnumTags<E>::tags)
            if (v == e) return t;
        return {};
    }
    static std::string expected_list() {
        std::array<std::string_view, EnumTags<E>::tags.size()> names{};
        for (std::size_t i = 0; i < names.size(); ++i) names[i] = EnumTags<E>::tags[i].first;
        return expected_tags(names.data(), names.size());
    }
    static void write(Writer& w, E e) { w.string(tag(e)); }
};

// A list of tags where elements that are not a known tag are skipped, so a
// document naming a future tag still reads. The list itself must be an array.
template <class E>
struct LenientEnumList {
    static constexpr std::string_view expected = "a sequence";
    template <class Src>
    static bool read(Src& s, std::vector<E>& out) {
        if (s.peek() != Kind::Array) return s.fail_invalid_type(expected), false;
        out.clear();
        return for_each_element(s, [&] {
            if (s.peek() != Kind::String) return s.skip();
            std::string scratch;
            std::string_view tag;
            if (!s.read_string(tag, scratch)) return false;
            if (auto v = Codec<E>::from_tag(tag)) out.push_back(*v);
            return true;
        });
    }
    static void write(Writer& w, const std::vector<E>& v) { Codec<std::vector<E>>::write(w, v); }
};

// One member of an object being written: its key, then the value as its
// codec writes it (an empty optional as null).
template <class T>
    requires(!std::is_convertible_v<const T&, std::string_view>)
void write_member(Writer& w, std::string_view key, const T& value) {
    w.key(key);
    Codec<T>::write(w, value);
}
inline void write_member(Writer& w, std::string_view key, std::string_view text) {
    w.key(key);
    w.string(text);
}

// ---- records ----

// A record read and written by a field table: `Record<S>` for its own codec;
// another table (a `name` and `fields` over `S`) where a value goes out in
// another form too, such as a subset of its fields.
template <class S, class Table = Record<S>>
struct RecordCodec {
    static constexpr auto& fields = Table::fields;
    static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Table::fields)>>;
    static_assert(N <= 64, "records hold at most 64 fields");
    static std::string expected_text() { return fmt::format("struct {}", Table::name); }
    static std::string positional_text() {
        return fmt::format("struct {} with {} element{}", Table::name, N, N == 1 ? "" : "s");
    }

    template <class Src>
    static bool read(Src& s, S& out) {
        Kind k = s.peek();
        if (k == Kind::Object) return read_object(s, out);
        if (k == Kind::Array) return read_array(s, out);
        s.fail_invalid_type(expected_text());
        return false;
    }

    template <class Src>
    static bool read_object(Src& s, S& out) {
        std::uint64_t seen = 0;
        bool ok = for_each_member(s, [&](std::string_view key) {
            int idx = find_field(key);
            if (idx < 0) return s.skip();
            if (seen & (std::uint64_t{1} << idx)) {
                s.fail(fmt::format("duplicate field `{}`", key));
                return false;
            }
            seen |= std::uint64_t{1} << idx;
            return read_field_at(s, out, idx);
        });
        return ok && finish_missing(s, out, seen);
    }

    template <class Src>
    static bool read_array(Src& s, S& out) {
        std::size_t count = 0;
        bool elements_ok = for_each_element(s, [&] {
            if (count >= N) {
                s.fail(fmt::format("invalid length {}, expected {}", count + 1, positional_text()));
                return false;
            }
            return read_field_at(s, out, static_cast<int>(count++));
        });
        if (!elements_ok) return false;
        // Values left off at the end take their default, or none when optional.
        bool ok = true;
        for_each_index([&](auto I) {
            const auto& f = std::get<I.value>(fields);
            if (!ok || I.value < count) return;
            if (f.presence == Presence::Required) ok = false;
            else if (f.presence == Presence::Optional) {
                if constexpr (requires { (out.*(f.member)).reset(); }) (out.*(f.member)).reset();
            }
        });
        if (!ok) {
            s.fail(fmt::format("invalid length {}, expected {}", count, positional_text()));
            return false;
        }
        return true;
    }

    static void write(Writer& w, const S& v) {
        w.begin_object();
        write_fields(w, v);
        w.end_object();
    }

    // The members alone, into an object the caller has opened (one that
    // carries other members beside them).
    static void write_fields(Writer& w, const S& v) {
        std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, fields);
    }

private:
    template <class F>
    static void for_each_index(F&& fn) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (fn(std::integral_constant<std::size_t, I>{}), ...);
        }(std::make_index_sequence<N>{});
    }

    static int find_field(std::string_view key) {
        int found = -1;
        for_each_index([&](auto I) {
            if (found < 0 && std::get<I.value>(fields).key == key) found = static_cast<int>(I.value);
        });
        return found;
    }

    template <class Src>
    static bool read_field_at(Src& s, S& out, int idx) {
        bool ok = false;
        for_each_index([&](auto I) {
            if (static_cast<int>(I.value) == idx) ok = read_one(s, out, std::get<I.value>(fields));
        });
        return ok;
    }

    template <class Src, class F>
    static bool read_one(Src& s, S& out, const F& f) {
        using C = typename F::CodecT;
        auto& slot = out.*(f.member);
        using M = typename F::Member;
        if constexpr (std::is_default_constructible_v<M> && std::is_move_assignable_v<M>) {
            if (f.presence == Presence::DefaultedOrNull && s.peek() == Kind::Null) {
                slot = M{};
                return s.read_null();
            }
        }
        if constexpr (requires { C::read(s, *slot); }) {
            // An `optional` field: its codec reads the inner value.
            if (s.peek() == Kind::Null) { slot.reset(); return s.read_null(); }
            slot.emplace();
            return C::read(s, *slot);
        } else {
            return C::read(s, slot);
        }
    }

    template <class Src>
    static bool finish_missing(Src& s, S& out, std::uint64_t seen) {
        bool ok = true;
        for_each_index([&](auto I) {
            const auto& f = std::get<I.value>(fields);
            if (!ok || (seen & (std::uint64_t{1} << I.value))) return;
            if (f.presence == Presence::Required) {
                s.fail(fmt::format("missing field `{}`", f.key));
                ok = false;
            } else if (f.presence == Presence::Optional) {
                if constexpr (requires { (out.*(f.member)).reset(); }) (out.*(f.member)).reset();
            }
        });
        return ok;
    }

    template <class F>
    static void write_field(Writer& w, const S& v, const F& f) {
        using C = typename F::CodecT;
        const auto& m = v.*(f.member);
        if (f.presence == Presence::Optional) {
            if constexpr (requires { m.has_value(); }) {
                if (!m.has_value()) {
                    if (f.omit_none) return;
                    w.key(f.key);
                    w.null();
                    return;
                }
                w.key(f.key);
                C::write(w, *m);
                return;
            }
        }
        w.key(f.key);
        if constexpr (requires { C::write(w, m); }) C::write(w, m);
        else C::write(w, *m);
    }
};

template <class S>
struct Codec<S, std::enable_if_t<IsRecord<S>>> : RecordCodec<S> {};

// ---- Value ----

template <class Src>
bool Codec<Value>::read(Src& s, Value& out) {
    switch (s.peek()) {
        case Kind::Null: out = Value(); return s.read_null();
        case Kind::Bool: {
            bool b = false;
            if (!s.read_bool(b)) return false;
            out = Value(b);
            return true;
        }
        case Kind::Number: {
            Number n;
            if (!s.read_number(n)) return false;
            out = Value::number_from_text(std::string(n.raw));
            return true;
        }
        case Kind::String: {
            std::string str;
            if (!s.read_string(str)) return false;
            out = Value(std::move(str));
            return true;
        }
        case Kind::Array: {
            Value::Array arr;
            if (!for_each_element(s, [&] { return read(s, arr.emplace_back()); })) return false;
            out = Value(std::move(arr));
            return true;
        }
        case Kind::Object: {
            out = Value::object();
            return for_each_member(s, [&](std::string_view key) {
                std::string k(key);
                Value v;
                if (!read(s, v)) return false;
                out.set(std::move(k), std::move(v));
                return true;
            });
        }
        case Kind::Invalid: break;
    }
    s.fail_invalid_type(expected);
    return false;
}

}  // namespace corv::json
