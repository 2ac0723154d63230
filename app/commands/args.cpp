#include "app/commands/args.hpp"

#include <algorithm>
#include <variant>

namespace corv::app {

Args::Args(std::string_view command, std::string_view text) : command_(command), args_(json::Value::object()) {
    auto parsed = json::parse(text);
    if (auto* v = std::get_if<json::Value>(&parsed); v && v->is_object()) args_ = std::move(*v);
}

Args::Args(std::string_view command, std::string_view text, std::span<const ArgSpec> declared)
    : Args(command, text) {
    declared_ = declared;
}

bool Args::is_declared(std::string_view key, const void* codec) const {
    return std::any_of(declared_->begin(), declared_->end(),
                       [&](const ArgSpec& a) { return a.key == key && a.codec == codec; });
}

Rejection Args::refusal(std::string_view key, std::string_view detail) const {
    return Rejection{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail)};
}

}  // namespace corv::app
