// Which kind of pack: resource packs live in a game folder's
// "resourcepacks", shader packs in its "shaderpacks".
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/json/codec.hpp"

namespace corv::packs {

enum class PackKind { Resource, Shader };

inline std::string_view kind_folder(PackKind kind) {
    return kind == PackKind::Resource ? "resourcepacks" : "shaderpacks";
}

}  // namespace corv::packs

template <>
struct corv::json::EnumTags<corv::packs::PackKind> {
    static constexpr std::array<std::pair<std::string_view, corv::packs::PackKind>, 2> tags{{
        {"resource", corv::packs::PackKind::Resource},
        {"shader", corv::packs::PackKind::Shader},
    }};
};
