// Tagged records: one value in several cases, told apart by the text of one
// key, each case with a field table of its own. Described once, like a record:
//
//   template <> struct corv::json::Tagged<InstallStatus> {
//       using T = InstallStatus;
//       static constexpr std::string_view name = "InstallStatus";
//       static constexpr std::string_view tag_key = "state";
//       static constexpr auto tag = &T::state;  // an enumeration with `EnumTags`
//       static constexpr auto cases = std::make_tuple(
//           tagged_case(T::State::NotInstalled),
//           tagged_case(T::State::UpdateAvailable, required("installed", &T::installed)),
//           tagged_case(T::State::Ready));
//   };
//
// The cases may share fields: `head`, a tuple of fields written before the
// tag, and `tail`, written after the case's own. An object is written
// {head..., tag, the case's fields..., tail...}; the fields of the other cases
// are left out. Reading takes an object only (the array form of a record has
// no place for the tag): the tag chooses the case, whose fields are then read
// as a record's, the tag's key skipped among them.
//
// A value whose cases hold nothing in common is a variant instead, each
// alternative a record of the case's own fields, and `tags` the tag of each
// alternative in order (no head or tail):
//
//   using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;
//   template <> struct corv::json::Tagged<DownloadEvent> {
//       static constexpr std::string_view name = "DownloadEvent";
//       static constexpr std::string_view tag_key = "event";
//       static constexpr std::array<std::string_view, 3> tags{"Started", "Progress", "Finished"};
//   };
//
// Both are written and read alike, and described alike in the contract.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/json/codec.hpp"
#include "core/json/source.hpp"

namespace corv::json {

template <class T>
struct Tagged;  // name, tag_key, tag, cases (head, tail), specialised per tagged record

template <class T>
concept IsTagged = requires { Tagged<T>::tag_key; Tagged<T>::cases; };

namespace tagged_detail {
template <class T>
constexpr bool is_variant = false;
template <class... A>
constexpr bool is_variant<std::variant<A...>> = true;
}  // namespace tagged_detail

template <class T>
concept IsTaggedVariant =
    tagged_detail::is_variant<T> && requires { Tagged<T>::tag_key; Tagged<T>::tags; };

template <class E, class Fields>
struct TaggedCase {
    E value;
    Fields fields;
};

template <class E, class... F>
constexpr auto tagged_case(E value, F... fields) {
    return TaggedCase<E, std::tuple<F...>>{value, std::tuple<F...>(fields...)};
}

namespace tagged_detail {

template <class T>
constexpr auto head() {
    if constexpr (requires { Tagged<T>::head; }) return Tagged<T>::head;
    else return std::tuple<>();
}
template <class T>
constexpr auto tail() {
    if constexpr (requires { Tagged<T>::tail; }) return Tagged<T>::tail;
    else return std::tuple<>();
}

// A tagged record's object read whole into `buffered`, for its tag to choose
// the case that reads it again: its tag, a string, or none after a failure.
template <class Src>
const Value* read_tagged_object(Src& s, const std::string& expected, std::string_view tag_key, Value& buffered) {
    if (s.peek() != Kind::Object) return s.fail_invalid_type(expected), nullptr;
    if (!Codec<Value>::read(s, buffered)) return nullptr;
    const Value* tag = buffered.find(tag_key);
    if (!tag) return s.fail(fmt::format("missing field `{}`", tag_key)), nullptr;
    if (!tag->is_string()) {
        s.fail(fmt::format("invalid type: {}, expected variant identifier", describe_value(*tag)));
        return nullptr;
    }
    return tag;
}

template <class M>
struct MemberType;
template <class S, class M>
struct MemberType<M S::*> {
    using type = M;
};

}  // namespace tagged_detail

// The field tables of a tagged record's parts, as record codecs take them.
template <class T>
struct TaggedHead {
    static constexpr std::string_view name = Tagged<T>::name;
    static constexpr auto fields = tagged_detail::head<T>();
};
// One case's own fields and the shared tail: what follows the tag.
template <class T, std::size_t I>
struct TaggedBody {
    static constexpr std::string_view name = Tagged<T>::name;
    static constexpr auto fields = std::tuple_cat(std::get<I>(Tagged<T>::cases).fields, tagged_detail::tail<T>());
};
// Every field of one case, in the order they are written.
template <class T, std::size_t I>
struct TaggedCaseFields {
    static constexpr std::string_view name = Tagged<T>::name;
    static constexpr auto fields = std::tuple_cat(tagged_detail::head<T>(), TaggedBody<T, I>::fields);
};

namespace tagged_detail {

// What both forms of a tagged record share: how a failure names them, and
// their cases one by one.
template <class Spec, std::size_t N>
struct CodecBase {
    static std::string expected_text() { return fmt::format("internally tagged enum {}", Spec::name); }
    static constexpr std::string_view expected = "a tagged record";

    template <class F>
    static void for_each_case(F&& fn) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (fn(std::integral_constant<std::size_t, I>{}), ...);
        }(std::make_index_sequence<N>{});
    }
};

}  // namespace tagged_detail

template <class T>
struct Codec<T, std::enable_if_t<IsTagged<T>>>
    : tagged_detail::CodecBase<Tagged<T>, std::tuple_size_v<std::remove_cvref_t<decltype(Tagged<T>::cases)>>> {
    using Base = tagged_detail::CodecBase<Tagged<T>, std::tuple_size_v<std::remove_cvref_t<decltype(Tagged<T>::cases)>>>;
    using Base::expected_text;
    using Base::for_each_case;
    using Spec = Tagged<T>;
    using Tag = std::remove_cvref_t<typename tagged_detail::MemberType<std::remove_cv_t<decltype(Spec::tag)>>::type>;
    static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Spec::cases)>>;

    // Each tag of the enumeration has exactly one case.
    static consteval bool one_case_per_tag() {
        if (N != EnumTags<Tag>::tags.size()) return false;
        for (const auto& [text, value] : EnumTags<Tag>::tags) {
            std::size_t found = 0;
            std::apply([&](const auto&... c) { ((found += c.value == value ? 1 : 0), ...); }, Spec::cases);
            if (found != 1) return false;
        }
        return true;
    }
    static_assert(one_case_per_tag(), "a tagged record has one case per tag of its enumeration");


    // The tag decides which case reads the object, so the object is buffered
    // first and read again as that case.
    template <class Src>
    static bool read(Src& s, T& out) {
        Value buffered;
        const Value* tag = tagged_detail::read_tagged_object(s, expected_text(), Spec::tag_key, buffered);
        if (!tag) return false;
        auto value = Codec<Tag>::from_tag(tag->as_string());
        if (!value) {
            s.fail(fmt::format("unknown variant `{}`, expected {}", tag->as_string(), Codec<Tag>::expected_list()));
            return false;
        }
        std::optional<Error> err;
        for_each_case([&](auto I) {
            if (std::get<I.value>(Spec::cases).value != *value) return;
            ValueSource src(buffered);
            if (!RecordCodec<T, TaggedCaseFields<T, I.value>>::read(src, out)) err = src.error();
        });
        if (err) return s.fail(err->message), false;
        out.*(Spec::tag) = *value;
        return true;
    }

    static void write(Writer& w, const T& v) {
        w.begin_object();
        RecordCodec<T, TaggedHead<T>>::write_fields(w, v);
        const Tag tag = v.*(Spec::tag);
        w.key(Spec::tag_key);
        Codec<Tag>::write(w, tag);
        for_each_case([&](auto I) {
            if (std::get<I.value>(Spec::cases).value == tag) RecordCodec<T, TaggedBody<T, I.value>>::write_fields(w, v);
        });
        w.end_object();
    }

};

template <class... A>
struct Codec<std::variant<A...>, std::enable_if_t<IsTaggedVariant<std::variant<A...>>>>
    : tagged_detail::CodecBase<Tagged<std::variant<A...>>, sizeof...(A)> {
    using Base = tagged_detail::CodecBase<Tagged<std::variant<A...>>, sizeof...(A)>;
    using Base::expected_text;
    using Base::for_each_case;
    using T = std::variant<A...>;
    using Spec = Tagged<T>;
    static constexpr std::size_t N = sizeof...(A);
    static_assert(Spec::tags.size() == N, "a tagged variant has one tag per alternative");
    static_assert((IsRecord<A> && ...), "each alternative of a tagged variant is a record");


    // The tag decides which alternative reads the object, so the object is
    // buffered first and read again as that alternative.
    template <class Src>
    static bool read(Src& s, T& out) {
        Value buffered;
        const Value* tag = tagged_detail::read_tagged_object(s, expected_text(), Spec::tag_key, buffered);
        if (!tag) return false;
        std::optional<Error> err;
        bool found = false;
        for_each_case([&](auto I) {
            if (found || Spec::tags[I.value] != tag->as_string()) return;
            found = true;
            ValueSource src(buffered);
            auto& alternative = out.template emplace<I.value>();
            if (!Codec<std::variant_alternative_t<I.value, T>>::read(src, alternative)) err = src.error();
        });
        if (!found) {
            s.fail(fmt::format("unknown variant `{}`, expected {}", tag->as_string(), expected_list()));
            return false;
        }
        if (err) return s.fail(err->message), false;
        return true;
    }

    static void write(Writer& w, const T& v) {
        w.begin_object();
        w.key(Spec::tag_key);
        w.string(Spec::tags[v.index()]);
        std::visit([&](const auto& alternative) { Codec<std::remove_cvref_t<decltype(alternative)>>::write_fields(w, alternative); }, v);
        w.end_object();
    }

    static std::string expected_list() { return expected_tags(Spec::tags.data(), N); }

};

}  // namespace corv::json
