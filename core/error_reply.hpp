// An error as the front-end reads it: the stable code its catalogues are
// keyed by, and the English message it shows only as a detail.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/json/codec.hpp"

namespace corv {

struct ErrorReply {
    std::string code;
    std::string message;
    friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};

}  // namespace corv

template <>
struct corv::json::Record<corv::ErrorReply> {
    static constexpr std::string_view name = "CommandError";
    static constexpr auto fields = std::make_tuple(required("code", &corv::ErrorReply::code),
                                                   required("message", &corv::ErrorReply::message));
};
