/*
 * Carries out account changes and the Microsoft sign-in on top of the core account functions.
 * Changes and reads of the account list go through state.accounts.with, whose lambda gets the
 * store under the lock. A sign-in goes in a fixed order: its login object is built, the start step
 * yields a prompt, a cancel token and a generation, and a spawned task polls with them and emits
 * the outcome.
 */
#include "app/commands/account_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/commands/checks.hpp"
#include "app/commands/events.hpp"
#include "core/accounts/account_removal.hpp"
#include "core/accounts/accounts.hpp"
#include "core/json/json.hpp"
#include "core/launcher/launcher.hpp"

namespace corv::app {
Answer<> set_active_account_blocking(AppState& state, const Uuid& uuid) {
    return state.accounts.with([&](accounts::AccountStore& store) { return accounts::accounts_set_active(store, uuid); });
}

Answer<accounts::Account> add_offline_account_blocking(AppState& state, const std::string& username) {
    return state.accounts.with(
        [&](accounts::AccountStore& store) { return accounts::accounts_add_offline(store, username); });
}

Answer<> remove_account_blocking(AppState& state, accounts::SecretStore& secrets, const Uuid& uuid,
                                const std::function<void(const Uuid&)>& forget_network_session) {
    // Both writes under one hold of the lock: no other change of the accounts
    // runs between the file and the tokens.
    auto st = state.accounts.with(
        [&](accounts::AccountStore& store) { return accounts::remove_account_and_tokens(store, secrets, uuid); });
    // A failed removal keeps the network session: the account may still have its tokens.
    if (!st) return st.error();
    // An empty function means there is no session to forget; calling it would throw
    // std::bad_function_call.
    if (forget_network_session) forget_network_session(uuid);
    return {};
}

Answer<> remove_account_blocking(AppState& state, const Uuid& uuid) {
    Launcher& launcher = state.launcher;
    // Capturing the launcher by reference is enough, because the four-argument overload calls this
    // before it returns and keeps no copy.
    auto forget = [&launcher](const Uuid& removed) { server::forget_network_session(launcher.network, removed); };
    return remove_account_blocking(state, *launcher.secrets, uuid, forget);
}

Answer<accounts::AccountsFile> get_accounts(const AppState& state) {
    // The lambda returns by value, so the list is copied under the lock and later changes do not
    // show in it.
    return state.accounts.with([](const accounts::AccountStore& store) { return store.file; });
}

accounts::MicrosoftLogin microsoft_login_for(std::shared_ptr<AppState> state, accounts::MicrosoftClient client,
                                             std::shared_ptr<accounts::SecretStore> secrets) {
    // Taken before the lambda below moves state away. The pointer stays valid because put_account,
    // handed to the same MicrosoftLogin, shares ownership of the state that contains the slot.
    accounts::LoginSlot* slot = &state->login;
    auto put_account = [state = std::move(state)](const Uuid& uuid, const std::string& username) {
        return state->accounts.with(
            [&](accounts::AccountStore& store) { return accounts::accounts_put_microsoft(store, uuid, username); });
    };
    return accounts::MicrosoftLogin{std::move(client), std::move(secrets), slot, std::move(put_account)};
}

void poll_microsoft_login(std::shared_ptr<App> app, accounts::MicrosoftLogin login, accounts::DeviceCodePrompt prompt,
                          CancellationToken cancel, std::uint64_t generation) {
    // The lambda captures nothing and takes all it needs as parameters: a coroutine keeps its
    // parameters in its frame but not the captures of its lambda, and this lambda is gone once the
    // function returns.
    auto task = [](std::shared_ptr<App> app, accounts::MicrosoftLogin login, accounts::DeviceCodePrompt prompt,
                   CancellationToken cancel, std::uint64_t generation) -> Task<void> {
        auto outcome = co_await accounts::run_microsoft_login(std::move(login), std::move(prompt), std::move(cancel),
                                                              generation);
        // Silence when a newer sign-in took the slot: that one reports for the player.
        if (outcome) (void)emit<events::MsLogin>(app->shell(), *outcome);
    };
    // Taken first, since the next statement moves app into the task.
    App& runtime_owner = *app;
    runtime_owner.spawn(task(std::move(app), std::move(login), std::move(prompt), std::move(cancel), generation),
                        "microsoft sign-in");
}

Task<Answer<accounts::DeviceCodePrompt>> begin_microsoft_login(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                                               accounts::MicrosoftClient client,
                                                               std::shared_ptr<accounts::SecretStore> secrets) {
    auto login = microsoft_login_for(std::move(state), std::move(client), std::move(secrets));
    auto started = co_await accounts::start_microsoft_login(login);
    if (!started) co_return started.error();
    // Copied for the answer, because the poll below takes started->prompt by move.
    accounts::DeviceCodePrompt reply = started->prompt;
    poll_microsoft_login(std::move(app), std::move(login), std::move(started->prompt), std::move(started->begun.cancel),
                         started->begun.generation);
    co_return reply;
}

Task<Answer<accounts::DeviceCodePrompt>> begin_microsoft_login(std::shared_ptr<App> app,
                                                               std::shared_ptr<AppState> state) {
    Launcher& launcher = state->launcher;
    // The launcher reference outlives the move of state: only ownership passes on, and the client
    // and secret store are copied into the call's parameters.
    co_return co_await begin_microsoft_login(std::move(app), std::move(state), launcher.microsoft, launcher.secrets);
}

Answer<> cancel_microsoft_login(const AppState& state) {
    state.login.cancel_login();
    return {};
}

}  // namespace corv::app
