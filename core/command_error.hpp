// How a command fails, as the front-end reads it: the stable code its
// catalogues are keyed by, the English message it shows only as a detail,
// and for `busy` the cause the core gave, which chooses the sentence (the
// command layer's own `busy`, a job of this process, has none). The same
// record is the error of a game-state event and of a sign-in's outcome.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace corv {

struct CommandError {
    std::string code;
    std::string message;
    std::optional<BusyCause> cause;
    friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The code and English message of a core error, and the cause of a `busy`.
inline CommandError to_command_error(const CoreError& error) {
    CommandError out{std::string(error.code()), error.message(), std::nullopt};
    if (error.is(CoreError::Kind::Busy)) out.cause = error.busy_cause();
    return out;
}

}  // namespace corv

template <>
struct corv::json::EnumTags<corv::BusyCause> {
    using C = corv::BusyCause;
    static constexpr std::array<std::pair<std::string_view, C>, 7> tags{{
        {"runtimeSwitching", C::RuntimeSwitching},
        {"runtimeChanged", C::RuntimeChanged},
        {"runtimeInUse", C::RuntimeInUse},
        {"versionSwitching", C::VersionSwitching},
        {"versionInUse", C::VersionInUse},
        {"modeElsewhere", C::ModeElsewhere},
        {"gameElsewhere", C::GameElsewhere},
    }};
};

template <>
struct corv::json::Record<corv::CommandError> {
    static constexpr std::string_view name = "CommandError";
    static constexpr auto fields = std::make_tuple(required("code", &corv::CommandError::code),
                                                   required("message", &corv::CommandError::message),
                                                   optional_omit("cause", &corv::CommandError::cause));
};
