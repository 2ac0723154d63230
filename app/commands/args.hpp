// Arguments of one command call: the JSON object the front-end sent, read by
// camelCase key and converted to the command's types before its work begins.
// A missing key or a value of the wrong type refuses the call with the
// bridge's own text naming the key and the command; keys a command does not
// use are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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

// One address per codec, so that a command reads a key with the codec it declared.
template <class C>
inline constexpr char kArgCodec = 0;

// An argument a command reads: its key, the codec that reads it, and its shape
// for the front-end's types. The front-end's contract is made of these.
struct ArgSpec {
    std::string_view key;
    const void* codec;
    bool optional;
    json::DescribeFn shape;
};

template <class T, class C = json::Codec<T>>
constexpr ArgSpec arg(std::string_view key) {
    if constexpr (kOptionalArg<T>) return ArgSpec{key, &kArgCodec<C>, true, &json::describe<typename T::value_type>};
    else return ArgSpec{key, &kArgCodec<C>, false, &json::describe<T, C>};
}

class Args {
public:
    // `text` is the argument object as sent; anything that is not a JSON
    // object reads as an object without keys. With `declared`, reading a key
    // the command did not declare, or with another codec, is refused: the
    // declaration is what the front-end is built against.
    Args(std::string_view command, std::string_view text);
    Args(std::string_view command, std::string_view text, std::span<const ArgSpec> declared);

    const std::string& command() const { return command_; }

    // Reads an argument. A `std::optional` type makes it optional: absent and
    // null both give none. The refusal names the key and the command.
    template <class T, class C = json::Codec<T>>
    Result<T, Rejection> get(std::string_view key) const {
        if (declared_ && !is_declared(key, &kArgCodec<C>))
            return refusal(key, fmt::format("command {} does not declare key {} as read", command_, key));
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

    // Reads several arguments in the order of `keys`: the first refusal is the answer.
    template <class... T>
    Result<std::tuple<T...>, Rejection> get_all(const std::array<std::string_view, sizeof...(T)>& keys) const {
        std::tuple<T...> out;
        std::optional<Rejection> refused;
        auto read = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
            if (refused) return;
            auto value = get<std::tuple_element_t<I, std::tuple<T...>>>(keys[I]);
            if (value) std::get<I>(out) = std::move(*value);
            else refused = std::move(value).error();
        };
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (read(std::integral_constant<std::size_t, I>{}), ...);
        }(std::index_sequence_for<T...>{});
        if (refused) return std::move(*refused);
        return out;
    }

private:
    Rejection refusal(std::string_view key, std::string_view detail) const;
    bool is_declared(std::string_view key, const void* codec) const;

    std::string command_;
    json::Value args_;
    std::optional<std::span<const ArgSpec>> declared_;
};

}  // namespace corv::app
