// How a command fails: a short stable code the front-end turns into a French
// sentence, and an English message for logs and diagnostics. Also the answer
// of one command, as the bridge sends it back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/error_reply.hpp"

namespace corv::app {

using CommandError = ErrorReply;

// The code and English message of a core error.
CommandError to_command_error(const CoreError& error);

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

// The answer of one command: its JSON result, its `CommandError`, or the
// bridge's own refusal of the call. A command answers the error of a failed
// step as it is: both errors convert to the answer.
class CommandResult {
public:
    enum class Kind { Ok, Failed, Rejected };

    static CommandResult ok(std::string json) { return CommandResult(Kind::Ok, std::move(json)); }
    static CommandResult null() { return ok("null"); }
    static CommandResult failed(CommandError error);
    static CommandResult failed(const CoreError& error) { return failed(to_command_error(error)); }
    static CommandResult failed(std::string code, std::string message) {
        return failed(CommandError{std::move(code), std::move(message)});
    }
    static CommandResult rejected(std::string text);

    CommandResult() : CommandResult(Kind::Ok, "null") {}
    CommandResult(CommandError error) : CommandResult(failed(std::move(error))) {}
    CommandResult(Rejection rejection) : CommandResult(rejected(std::move(rejection.text))) {}

    Kind kind() const { return kind_; }
    bool is_ok() const { return kind_ == Kind::Ok; }
    // The reply's JSON text: the result, the error object or the refusal as a JSON string.
    const std::string& json() const { return json_; }
    const std::optional<CommandError>& error() const { return error_; }

private:
    CommandResult(Kind k, std::string json) : kind_(k), json_(std::move(json)) {}
    Kind kind_;
    std::string json_;
    std::optional<CommandError> error_;
};

}  // namespace corv::app
