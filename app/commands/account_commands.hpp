// The account commands: switching, adding and removing accounts, the list the
// front-end shows, and the Microsoft device-code sign-in with its
// `corv://ms-login` outcome.
//
// The bodies that write files run on the blocking pool and take the
// "accounts" lock for the whole change, so a change and its save are one step
// for every other user of the accounts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/commands/command_error.hpp"
#include "app/state/app.hpp"
#include "app/state/app_state.hpp"
#include "core/accounts/microsoft.hpp"
#include "core/accounts/secrets.hpp"
#include "core/accounts/uuid.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

// ---- blocking commands (the "accounts" lock is taken inside) ----

// Argument "uuid" (any standard UUID text form): null; an unlisted UUID fails
// with `account` "unknown account {}".
Answer<> set_active_account_blocking(AppState& state, const Uuid& uuid);
// Argument "username": the added account (also when it was listed already); a
// bad name fails with `account`.
Answer<accounts::Account> add_offline_account_blocking(AppState& state, const std::string& username);
// Argument "uuid": null. The entry leaves `accounts.json`, then its tokens
// leave the secret store (offline accounts have none and never wait on the
// keyring). A failed token removal is reported after the file changed.
// `forget_network_session` (the network account's cached session of that
// UUID) is called only when the removal succeeded.
Answer<> remove_account_blocking(AppState& state, accounts::SecretStore& secrets, const Uuid& uuid,
                                const std::function<void(const Uuid&)>& forget_network_session);
// The same with the core context's secret store; the network session of the
// UUID is dropped from the core context's session cells on success.
Answer<> remove_account_blocking(AppState& state, const Uuid& uuid);

// Inline: {"active": uuid or null, "accounts": [...]}.
Answer<accounts::AccountsFile> get_accounts(const AppState& state);

// ---- Microsoft sign-in ----

// The sign-in's view of the application: its slot, and the accounts behind
// the "accounts" lock. Holds the state alive for as long as a sign-in runs.
accounts::MicrosoftLogin microsoft_login_for(std::shared_ptr<AppState> state, accounts::MicrosoftClient client,
                                             std::shared_ptr<accounts::SecretStore> secrets);

// Runtime command, no arguments: requests a device code, takes the sign-in
// slot (cancelling a sign-in in progress), starts the poll in the background
// and answers the prompt {"userCode", "verificationUri", "directUri",
// "expiresInSecs"}. The two addresses are for the front-end to open through
// the application's link policy; nothing here opens them. The outcome comes
// later as `corv://ms-login`.
Task<Answer<accounts::DeviceCodePrompt>> begin_microsoft_login(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                                               accounts::MicrosoftClient client,
                                                               std::shared_ptr<accounts::SecretStore> secrets);

// The same with the core context's client and secret store (no arguments).
Task<Answer<accounts::DeviceCodePrompt>> begin_microsoft_login(std::shared_ptr<App> app,
                                                               std::shared_ptr<AppState> state);

// The background half of a sign-in: runs it to its end and emits its outcome
// as `corv://ms-login`, at most once, unless a newer sign-in owns the slot.
void poll_microsoft_login(std::shared_ptr<App> app, accounts::MicrosoftLogin login, accounts::DeviceCodePrompt prompt,
                          CancellationToken cancel, std::uint64_t generation);

// Inline, never fails: cancels the sign-in in progress, if any; null.
Answer<> cancel_microsoft_login(const AppState& state);

}  // namespace corv::app
