// The kind of a player account: a local name only, or a Microsoft sign-in.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/json/codec.hpp"

namespace corv {

// Declared in this order; the order is part of the JSON form of mode lists.
enum class AccountKind { Offline, Microsoft };

}  // namespace corv

template <>
struct corv::json::EnumTags<corv::AccountKind> {
    static constexpr std::array<std::pair<std::string_view, corv::AccountKind>, 2> tags{{
        {"offline", corv::AccountKind::Offline},
        {"microsoft", corv::AccountKind::Microsoft},
    }};
};
