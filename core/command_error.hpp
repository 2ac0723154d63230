// How a command fails, as the front-end reads it: the stable code its
// catalogues are keyed by, and the English message it shows only as a
// detail. The same record is the error of a game-state event and of a
// sign-in's outcome.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace corv {

struct CommandError {
    std::string code;
    std::string message;
    friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The code and English message of a core error.
inline CommandError to_command_error(const CoreError& error) {
    return CommandError{std::string(error.code()), error.message()};
}

}  // namespace corv

template <>
struct corv::json::Record<corv::CommandError> {
    static constexpr std::string_view name = "CommandError";
    static constexpr auto fields = std::make_tuple(required("code", &corv::CommandError::code),
                                                   required("message", &corv::CommandError::message));
};
