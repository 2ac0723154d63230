// How a command answers: its value or its `CommandError` (a short stable code
// the front-end turns into a French sentence, and an English message for logs
// and diagnostics), and the reply the bridge sends back for one call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/command_error.hpp"
#include "core/error.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"

namespace corv::app {

using corv::CommandError;
using corv::to_command_error;

// The bridge's own refusal of a call, before the command's work begins (a
// missing or mistyped argument): a text, not a `CommandError`.
struct Rejection {
    std::string text;
};

// {"code":...,"message":...}, nothing else.
std::string command_error_json(const CommandError& error);

// Every code a command can answer with, sorted: each code `CoreError` gives
// and the command layer's own. The front-end needs a sentence for each.
std::vector<std::string_view> command_error_codes();

// What a command answers: a value of `T` (nothing, for an answer of null) or
// its `CommandError`. The value's type is the answer's declaration: the
// dispatcher writes it with the type's codec and the contract describes the
// same type. A command answers the error of a failed step as it is.
template <class T = void>
class Answer : public Result<T, CommandError> {
public:
    using Result<T, CommandError>::Result;
    Answer() = default;
    Answer(const CoreError& error) : Result<T, CommandError>(to_command_error(error)) {}
    Answer(Result<T, CommandError> result) : Result<T, CommandError>(std::move(result)) {}
    // A core step's outcome as the answer: its value, or its error.
    Answer(Result<T> outcome) : Result<T, CommandError>(from_core(std::move(outcome))) {}

private:
    static Result<T, CommandError> from_core(Result<T>&& outcome) {
        if (!outcome) return to_command_error(outcome.error());
        if constexpr (std::is_void_v<T>) return {};
        else return std::move(*outcome);
    }
};

// The reply to one call as the bridge sends it: a command's answer written
// out, or the bridge's own refusal of the call.
class CommandResult {
public:
    enum class Kind { Ok, Failed, Rejected };

    template <class T>
    CommandResult(const Answer<T>& answer) {
        if (!answer) {
            *this = CommandResult(answer.error());
        } else if constexpr (std::is_void_v<T>) {
            json_ = "null";
        } else {
            json_ = json::to_compact(*answer);
        }
    }
    CommandResult(CommandError error);
    CommandResult(Rejection rejection);

    Kind kind() const { return kind_; }
    bool is_ok() const { return kind_ == Kind::Ok; }
    // The reply's JSON text: the result, the error object or the refusal as a JSON string.
    const std::string& json() const { return json_; }
    const std::optional<CommandError>& error() const { return error_; }

private:
    Kind kind_ = Kind::Ok;
    std::string json_;
    std::optional<CommandError> error_;
};

}  // namespace corv::app
