/*
 * Parses a call's argument text into the JSON object that Args keeps, and words the refusal that
 * names the key and the command.
 */
#include "app/commands/args.hpp"

#include <variant>

namespace corv::app {

Args::Args(std::string_view command, std::string_view text) : command_(command), args_(json::Value::object()) {
    auto parsed = json::parse(text);
    if (auto* v = std::get_if<json::Value>(&parsed); v && v->is_object()) args_ = std::move(*v);
}

Rejection Args::refusal(std::string_view key, std::string_view detail) const {
    return Rejection{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail)};
}

}  // namespace corv::app
