// Arguments of one command call: the JSON object the front-end sent, read by
// camelCase key and converted to the command's types before its work begins.
// A missing key or a value of the wrong type refuses the call with the
// bridge's own text naming the key and the command; keys a command does not
// use are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/commands/command_error.hpp"
#include "core/json/json.hpp"

namespace corv::app {

class Args {
public:
    // `text` is the argument object as sent; anything that is not a JSON
    // object reads as an object without keys.
    Args(std::string_view command, std::string_view text);

    const std::string& command() const { return command_; }

    // Reads a required argument; gives the refusal when it is missing or of
    // the wrong type.
    template <class T, class C = json::Codec<T>>
    std::optional<CommandResult> get(std::string_view key, T& out) const {
        const json::Value* v = args_.find(key);
        if (!v) return refusal(key, fmt::format("command {} missing required key {}", command_, key));
        json::ValueSource src(*v);
        if (!C::read(src, out)) return refusal(key, src.error().text());
        return std::nullopt;
    }

    // Reads an optional argument: absent and null both give none.
    template <class T, class C = json::Codec<T>>
    std::optional<CommandResult> get_optional(std::string_view key, std::optional<T>& out) const {
        const json::Value* v = args_.find(key);
        if (!v || v->is_null()) {
            out.reset();
            return std::nullopt;
        }
        T value{};
        if (auto refused = get<T, C>(key, value)) return refused;
        out = std::move(value);
        return std::nullopt;
    }

    // The raw value of an argument, for types read by a function of their own.
    const json::Value* raw(std::string_view key) const { return args_.find(key); }

    CommandResult refusal(std::string_view key, std::string_view detail) const;

private:
    std::string command_;
    json::Value args_;
};

// Which kind of pack a packs command is about; exactly "resource" or "shader".
enum class PackKindArg { Resource, Shader };

}  // namespace corv::app

template <>
struct corv::json::EnumTags<corv::app::PackKindArg> {
    static constexpr std::array<std::pair<std::string_view, corv::app::PackKindArg>, 2> tags{{
        {"resource", corv::app::PackKindArg::Resource},
        {"shader", corv::app::PackKindArg::Shader},
    }};
};
