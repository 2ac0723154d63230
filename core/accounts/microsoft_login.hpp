// One Microsoft sign-in from the prompt to its outcome, and the slot that
// lets only the newest sign-in report.
//
// At most one sign-in owns the slot, with its cancellation token. Starting
// another one cancels that token (the old poll stops at its next wait and
// stays silent); cancelling cancels it and empties the slot.
// Each sign-in ends in exactly one of: a success outcome, an error outcome, a
// cancelled outcome, or silence when a newer sign-in took the slot. A sign-in
// whose tokens came through always stores its account and reports success.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/accounts.hpp"
#include "core/accounts/microsoft_device_code.hpp"
#include "core/accounts/secrets.hpp"
#include "core/command_error.hpp"
#include "core/json/tagged.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"

namespace corv::accounts {

class LoginSlot {
public:
    struct Begun {
        std::uint64_t generation;
        CancellationToken cancel;  // cancelled when this sign-in is cancelled or superseded
    };

    // Cancels the sign-in in progress, if any, and gives the next generation
    // with a fresh token.
    Begun begin_login();
    // Cancels the sign-in in progress, if any; the generations stay.
    void cancel_login();
    // Whether the sign-in of `generation` may report its end: false when a
    // newer one owns the slot. The owner's end empties the slot.
    bool end_login(std::uint64_t generation);

    bool in_progress() const;

private:
    mutable std::mutex mutex_;  // short: never held across a wait
    std::uint64_t active_generation_ = 0;
    std::optional<CancellationToken> cancel_;  // the owner's; empty when no sign-in runs
    std::uint64_t next_generation_ = 0;
};

// Payload of `corv://ms-login`.
struct LoginOutcome {
    enum class State { Success, Error, Cancelled };
    State state = State::Cancelled;
    std::optional<Account> account;    // Success
    std::optional<CommandError> failure;  // Error

    static LoginOutcome success(Account account);
    static LoginOutcome error(const CoreError& e);
    static LoginOutcome cancelled();
};

// What a sign-in needs beyond the network: where the tokens and the account go.
struct MicrosoftLogin {
    MicrosoftClient client;
    std::shared_ptr<SecretStore> secrets;
    LoginSlot* slot = nullptr;  // the application's; outlives every sign-in
    // Adds or replaces the Microsoft account and makes it active, under the
    // application's "accounts" lock. Blocking: called on the blocking pool.
    std::function<Result<Account>(const Uuid& uuid, const std::string& username)> put_account;
};

// The device-code request, then `begin_login` on the slot (only after a good
// answer: a failed request leaves a sign-in in progress alone).
struct StartedLogin {
    DeviceCodePrompt prompt;
    LoginSlot::Begun begun;
};
Task<Result<StartedLogin>> start_microsoft_login(const MicrosoftLogin& login);

// The rest of the sign-in: poll, run the Xbox chain, store the tokens, then
// the account. Gives the outcome to announce, or nothing when a newer
// sign-in owns the slot.
Task<std::optional<LoginOutcome>> run_microsoft_login(MicrosoftLogin login, DeviceCodePrompt prompt,
                                                      CancellationToken cancel, std::uint64_t generation);

}  // namespace corv::accounts

template <>
struct corv::json::EnumTags<corv::accounts::LoginOutcome::State> {
    using S = corv::accounts::LoginOutcome::State;
    static constexpr std::array<std::pair<std::string_view, S>, 3> tags{{
        {"success", S::Success},
        {"error", S::Error},
        {"cancelled", S::Cancelled},
    }};
};

template <>
struct corv::json::Tagged<corv::accounts::LoginOutcome> {
    using T = corv::accounts::LoginOutcome;
    static constexpr std::string_view name = "LoginOutcome";
    static constexpr std::string_view tag_key = "state";
    static constexpr auto tag = &T::state;
    static constexpr auto cases =
        std::make_tuple(tagged_case(T::State::Success, required<Codec<corv::accounts::Account>>("account", &T::account)),
                        tagged_case(T::State::Error, required<Codec<corv::CommandError>>("error", &T::failure)),
                        tagged_case(T::State::Cancelled));
};
