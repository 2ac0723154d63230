#include "app/commands/command_error.hpp"

#include "core/json/json.hpp"

namespace corv::app {

CommandError to_command_error(const CoreError& error) {
    return CommandError{std::string(error.code()), error.message()};
}

std::string command_error_json(const CommandError& error) { return json::to_compact(error); }

CommandResult CommandResult::failed(CommandError error) {
    CommandResult r(Kind::Failed, command_error_json(error));
    r.error_ = std::move(error);
    return r;
}

CommandResult CommandResult::rejected(std::string text) {
    json::Writer w;
    w.string(text);
    return CommandResult(Kind::Rejected, w.take());
}

}  // namespace corv::app
