#include "core/accounts/microsoft_login.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/runtime/blocking.hpp"

namespace corv::accounts {
namespace {

constexpr std::string_view kLogTarget = "corv_core::accounts::microsoft";

// Signals the sign-in that owns `sender` and ends its channel.
void cancel_sender(std::optional<Watch<bool>>& sender) {
    if (!sender) return;
    sender->send(true);
    sender.reset();
}

Task<Result<SignInResult>> poll_and_sign_in(const MicrosoftClient& client, const DeviceCodePrompt& prompt,
                                            WatchReceiver<bool> waits) {
    auto tokens = co_await poll_device_code(client, prompt, std::move(waits));
    if (!tokens) co_return std::move(tokens).error();
    co_return co_await sign_in_with_xbox(client, std::move(*tokens));
}

}  // namespace

LoginSlot::Begun LoginSlot::begin_login() {
    std::lock_guard guard(mutex_);
    cancel_sender(cancel_sender_);
    const std::uint64_t generation = next_generation_++;
    cancel_sender_.emplace(false);
    active_generation_ = generation;
    return Begun{generation, cancel_sender_->subscribe()};
}

void LoginSlot::cancel_login() {
    std::lock_guard guard(mutex_);
    cancel_sender(cancel_sender_);
}

bool LoginSlot::end_login(std::uint64_t generation) {
    std::lock_guard guard(mutex_);
    if (!cancel_sender_) return true;
    if (active_generation_ != generation) return false;
    cancel_sender_.reset();
    return true;
}

bool LoginSlot::in_progress() const {
    std::lock_guard guard(mutex_);
    return cancel_sender_.has_value();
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
    o.code = std::string(e.code());
    o.message = e.message();
    return o;
}

LoginOutcome LoginOutcome::cancelled() { return LoginOutcome{}; }

std::string LoginOutcome::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("state");
    switch (state) {
        case State::Success:
            w.string("success");
            w.key("account");
            json::Codec<Account>::write(w, *account);
            break;
        case State::Error:
            w.string("error");
            w.key("error");
            w.begin_object();
            w.key("code");
            w.string(code);
            w.key("message");
            w.string(message);
            w.end_object();
            break;
        case State::Cancelled: w.string("cancelled"); break;
    }
    w.end_object();
    return w.take();
}

Task<Result<StartedLogin>> start_microsoft_login(const MicrosoftLogin& login) {
    auto prompt = co_await request_device_code(login.client);
    if (!prompt) co_return std::move(prompt).error();
    co_return StartedLogin{std::move(*prompt), login.slot->begin_login()};
}

Task<std::optional<LoginOutcome>> run_microsoft_login(MicrosoftLogin login, DeviceCodePrompt prompt,
                                                      WatchReceiver<bool> cancel, std::uint64_t generation) {
    // The waits get a receiver of their own (a copy, gone when the poll
    // ends); `cancel` keeps the last word for the end.
    Result<SignInResult> signed_in = co_await poll_and_sign_in(login.client, prompt, cancel);
    const bool owner = login.slot->end_login(generation);

    if (!signed_in) {
        if (!owner) co_return std::nullopt;  // a newer sign-in reports for the player
        // Cancellation is only seen between polls: a request or chain that
        // failed after the player cancelled counts as cancelled too.
        if (cancel.borrow()) co_return LoginOutcome::cancelled();
        co_return LoginOutcome::error(signed_in.error());
    }

    // The tokens go first: an account without tokens could not play, while
    // tokens without an account are only found again by signing in.
    const SignInResult& result = *signed_in;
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
