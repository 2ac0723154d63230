#include "app/commands/command_error.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/json/json.hpp"

namespace corv::app {
namespace {

// The codes the command layer answers with on its own (slot and account
// checks, the link policy, the windows and the opener, failures of its own).
constexpr std::array<std::string_view, 11> kCommandLayerCodes{
    "already_running", "busy", "no_account", "account_not_accepted", "unknown_mode",
    "invalid_url", "url_not_allowed", "window", "opener", "internal", "unknown_account",
};

// One error of each kind, more where a field chooses the code (the HTTP
// status, the OS error number); none past the last kind. A kind added without
// a case here fails to compile.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
std::vector<CoreError> errors_of_kind(CoreError::Kind kind) {
    using Kind = CoreError::Kind;
    switch (kind) {
        case Kind::Network: return {CoreError::network({})};
        case Kind::HttpStatus:
            return {CoreError::http_status("", 404), CoreError::http_status("", 429), CoreError::http_status("", 400),
                    CoreError::http_status("", 500)};
        case Kind::Unreachable: return {CoreError::unreachable("")};
        case Kind::Integrity: return {CoreError::integrity("", "", "")};
        case Kind::Io: return {io_error_at_errno("", EACCES), io_error_at_errno("", ENOSPC)};
        case Kind::InvalidData: return {CoreError::invalid_data("")};
        case Kind::UnknownVersion: return {CoreError::unknown_version("")};
        case Kind::JavaUnavailable: return {CoreError::java_unavailable("")};
        case Kind::Account: return {CoreError::account("")};
        case Kind::Keyring: return {CoreError::keyring("")};
        case Kind::Launch: return {CoreError::launch("")};
        case Kind::Mods: return {CoreError::mods("")};
        case Kind::DiskFull: return {CoreError::disk_full(0, 0)};
        case Kind::Antivirus: return {CoreError::antivirus("")};
        case Kind::Cancelled: return {CoreError::cancelled()};
        case Kind::Busy: return {CoreError::busy(BusyCause::ModeElsewhere, "")};
    }
    return {};
}
#pragma GCC diagnostic pop

}  // namespace

std::string command_error_json(const CommandError& error) { return json::to_compact(error); }

CommandResult::CommandResult(CommandError error)
    : kind_(Kind::Failed), json_(command_error_json(error)), error_(std::move(error)) {}

CommandResult::CommandResult(Rejection rejection) : kind_(Kind::Rejected) {
    json::Writer w;
    w.string(rejection.text);
    json_ = w.take();
}

std::vector<std::string_view> command_error_codes() {
    std::vector<std::string_view> codes(kCommandLayerCodes.begin(), kCommandLayerCodes.end());
    // The kinds are numbered from zero without gaps.
    for (int k = 0;; ++k) {
        auto errors = errors_of_kind(static_cast<CoreError::Kind>(k));
        if (errors.empty()) break;
        for (const CoreError& e : errors) codes.push_back(e.code());
    }
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

}  // namespace corv::app
