// Arguments of one command call: the JSON object the front-end sent, read by
// camelCase key and converted to the command's types before its work begins.
// A missing key or a value of the wrong type refuses the call with the
// bridge's own text naming the key and the command; keys a command does not
// use are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/commands/command_error.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"

namespace corv::app {

template <class T>
inline constexpr bool kOptionalArg = false;
template <class T>
inline constexpr bool kOptionalArg<std::optional<T>> = true;

class Args {
public:
    // `text` is the argument object as sent; anything that is not a JSON
    // object reads as an object without keys.
    Args(std::string_view command, std::string_view text);

    const std::string& command() const { return command_; }

    // Reads an argument. A `std::optional` type makes it optional: absent and
    // null both give none. The refusal names the key and the command.
    template <class T, class C = json::Codec<T>>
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

    std::string command_;
    json::Value args_;
};

}  // namespace corv::app
