/*
 * Drives a sign-in in two steps: start_microsoft_login fetches the code to show and takes the
 * slot, then run_microsoft_login polls, runs the Xbox chain and stores the result. The generation
 * and token from the first step must be passed to the second, which uses them to tell whether it
 * was cancelled or replaced. Overlapping sign-ins meet in the slot, whose mutex is not held during
 * network or storage work.
 */
#include "core/accounts/microsoft_login.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/runtime/blocking.hpp"

namespace corv::accounts {
namespace {

constexpr std::string_view kLogTarget = "corv_core::accounts::microsoft";

// The cancellation token reaches the polling only; once the tokens are in, the Xbox chain runs to
// its end.
Task<Result<SignInResult>> poll_and_sign_in(const MicrosoftClient& client, const DeviceCodePrompt& prompt,
                                            CancellationToken cancel) {
    auto tokens = co_await poll_device_code(client, prompt, std::move(cancel));
    if (!tokens) co_return std::move(tokens).error();
    co_return co_await sign_in_with_xbox(client, std::move(*tokens));
}

}  // namespace

LoginSlot::Begun LoginSlot::begin_login() {
    Begun begun{0, CancellationToken()};
    std::optional<CancellationToken> superseded;
    {
        std::lock_guard guard(mutex_);
        superseded = std::exchange(cancel_, begun.cancel);
        // The first sign-in gets 0, the second 1. If the first then fails while the second is
        // active, end_login(0) returns false and the first stays silent.
        begun.generation = next_generation_++;
        active_generation_ = begun.generation;
    }
    // Cancelling runs the waiting sign-in's callbacks: outside the lock.
    if (superseded) superseded->cancel();
    return begun;
}

void LoginSlot::cancel_login() {
    std::optional<CancellationToken> taken;
    {
        std::lock_guard guard(mutex_);
        taken = std::exchange(cancel_, std::nullopt);
    }
    if (taken) taken->cancel();
}

bool LoginSlot::end_login(std::uint64_t generation) {
    std::lock_guard guard(mutex_);
    // An empty slot has no newer owner to protect: after cancel_login the cancelled sign-in still
    // gets true here and can announce its cancellation.
    if (!cancel_) return true;
    if (active_generation_ != generation) return false;
    cancel_.reset();
    return true;
}

bool LoginSlot::in_progress() const {
    std::lock_guard guard(mutex_);
    return cancel_.has_value();
}

LoginOutcome LoginOutcome::success(Account account) {
    LoginOutcome o;
    o.state = State::Success;
    o.account = std::move(account);
    return o;
}

LoginOutcome LoginOutcome::error(const CoreError& e) {
    LoginOutcome o;
    o.state = State::Error;
    o.failure = to_command_error(e);
    return o;
}

LoginOutcome LoginOutcome::cancelled() { return LoginOutcome{}; }

Task<Result<StartedLogin>> start_microsoft_login(const MicrosoftLogin& login) {
    auto prompt = co_await request_device_code(login.client);
    if (!prompt) co_return std::move(prompt).error();
    co_return StartedLogin{std::move(*prompt), login.slot->begin_login()};
}

Task<std::optional<LoginOutcome>> run_microsoft_login(MicrosoftLogin login, DeviceCodePrompt prompt,
                                                      CancellationToken cancel, std::uint64_t generation) {
    Result<SignInResult> signed_in = co_await poll_and_sign_in(login.client, prompt, cancel);
    // The slot is given up before anything is stored, so a later cancel_login no longer reaches
    // this sign-in. The answer matters only for a failure; with tokens in hand the account is
    // stored and reported even when a newer sign-in holds the slot.
    const bool owner = login.slot->end_login(generation);

    if (!signed_in) {
        if (!owner) co_return std::nullopt;  // a newer sign-in reports for the player
        // Cancellation is only seen between polls: a request or chain that
        // failed after the player cancelled counts as cancelled too.
        if (cancel.is_cancelled()) co_return LoginOutcome::cancelled();
        co_return LoginOutcome::error(signed_in.error());
    }

    // The tokens go first: an account without tokens could not play, while
    // tokens without an account are only found again by signing in.
    const SignInResult& result = *signed_in;
    // Capturing by reference works because the coroutine frame keeps `login` and `signed_in` alive
    // while it is suspended.
    auto stored = co_await run_blocking(
        [&]() -> Status {
            return login.secrets->set(result.profile_id,
                                      MicrosoftTokens{result.refresh_token, result.mc_access_token,
                                                      result.mc_expires_at_ms});
        },
        [](std::string text) -> Status { return CoreError::keyring(fmt::format("secret store task failed: {}", text)); });
    if (!stored) co_return LoginOutcome::error(stored.error());

    auto account = co_await run_blocking(
        [&]() -> Result<Account> { return login.put_account(result.profile_id, result.profile_name); },
        [](std::string text) -> Result<Account> {
            return CoreError::account(fmt::format("accounts task failed: {}", text));
        });
    if (!account) co_return LoginOutcome::error(account.error());
    log::info(kLogTarget, "Microsoft account signed in", {{"uuid", result.profile_id.to_string()}});
    co_return LoginOutcome::success(std::move(*account));
}

}  // namespace corv::accounts
