// Arguments of one command call: the JSON object the front-end sent, read by
// camelCase key and converted to the command's types before its work begins.
// A command declares its keys once, in the command table, as typed `arg`s; the
// dispatcher reads them in that order and hands their values to the command
// as its parameters, and the front-end's contract is written from the same
// declaration, so the keys a command takes and those the front-end sends
// agree by construction. A missing key or a value of the wrong type refuses
// the call with the bridge's own text naming the key and the command; keys a
// command does not declare are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/commands/command_error.hpp"
#include "core/json/json.hpp"
#include "core/json/shape.hpp"
#include "core/result.hpp"

namespace corv::app {

template <class T>
inline constexpr bool kOptionalArg = false;
template <class T>
inline constexpr bool kOptionalArg<std::optional<T>> = true;

// A key as the front-end's contract gives it: its name, whether it may be
// left out, and its shape.
struct ArgSpec {
    std::string_view key;
    bool optional;
    json::DescribeFn shape;
};

// A key a command takes, as a `T` read with the codec `C`. A `std::optional`
// type makes it optional: absent and null both give none. A type the shapes
// have no word for describes itself (`T::describe_shape`).
template <class T, class C = json::Codec<T>>
struct Arg {
    using type = T;
    using codec = C;
    std::string_view key;

    constexpr ArgSpec spec() const {
        if constexpr (kOptionalArg<T>) return ArgSpec{key, true, &json::describe<typename T::value_type>};
        else if constexpr (requires { &T::describe_shape; }) return ArgSpec{key, false, &T::describe_shape};
        else return ArgSpec{key, false, &json::describe<T, C>};
    }
};

template <class T, class C = json::Codec<T>>
constexpr Arg<T, C> arg(std::string_view key) {
    return Arg<T, C>{key};
}

// The keys of one command, in the order its handler takes their values.
template <class... A>
struct ArgList {
    using Values = std::tuple<typename A::type...>;
    std::array<ArgSpec, sizeof...(A)> specs;
};

template <class... A>
constexpr ArgList<A...> arg_list(A... keys) {
    return ArgList<A...>{{keys.spec()...}};
}

class Args {
public:
    // `text` is the argument object as sent; anything that is not a JSON
    // object reads as an object without keys.
    Args(std::string_view command, std::string_view text) : command_(command), args_(json::Value::object()) {
        auto parsed = json::parse(text);
        if (auto* v = std::get_if<json::Value>(&parsed); v && v->is_object()) args_ = std::move(*v);
    }

    const std::string& command() const { return command_; }

    // The values of the keys `declared`, read in its order: the first refusal
    // is the answer.
    template <class... A>
    Result<typename ArgList<A...>::Values, Rejection> read(const ArgList<A...>& declared) const {
        typename ArgList<A...>::Values out;
        std::optional<Rejection> refused;
        auto read_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
            using Declared = std::tuple_element_t<I, std::tuple<A...>>;
            if (refused) return;
            auto value = get<typename Declared::type, typename Declared::codec>(declared.specs[I].key);
            if (value) std::get<I>(out) = std::move(*value);
            else refused = std::move(value).error();
        };
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (read_one(std::integral_constant<std::size_t, I>{}), ...);
        }(std::index_sequence_for<A...>{});
        if (refused) return std::move(*refused);
        return out;
    }

private:
    template <class T, class C>
    Result<T, Rejection> get(std::string_view key) const {
        const json::Value* v = args_.find(key);
        if (!v) {
            if constexpr (kOptionalArg<T>) return T{};
            return refusal(key, fmt::format("command {} missing required key {}", command_, key));
        }
        T out{};
        json::ValueSource src(*v);
        if (!C::read(src, out)) return refusal(key, src.error().text());
        return out;
    }

    Rejection refusal(std::string_view key, std::string_view detail) const {
        return Rejection{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail)};
    }

    std::string command_;
    json::Value args_;
};

}  // namespace corv::app
