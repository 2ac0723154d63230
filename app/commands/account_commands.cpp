#include "app/commands/account_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/commands/checks.hpp"
#include "app/commands/events.hpp"
#include "core/accounts/account_removal.hpp"
#include "core/accounts/accounts.hpp"
#include "core/launcher/launcher.hpp"

namespace corv::app {
CommandResult set_active_account_blocking(AppState& state, const Uuid& uuid) {
    auto st = state.accounts.with([&](accounts::AccountStore& store) { return accounts::accounts_set_active(store, uuid); });
    if (!st) return CommandResult::failed(st.error());
    return CommandResult::null();
}

CommandResult add_offline_account_blocking(AppState& state, const std::string& username) {
    auto account =
        state.accounts.with([&](accounts::AccountStore& store) { return accounts::accounts_add_offline(store, username); });
    if (!account) return CommandResult::failed(account.error());
    return CommandResult::ok(accounts::account_json(*account));
}

CommandResult remove_account_blocking(AppState& state, accounts::SecretStore& secrets, const Uuid& uuid,
                                      const std::function<void(const Uuid&)>& forget_network_session) {
    // Both writes under one hold of the lock: no other change of the accounts
    // runs between the file and the tokens.
    auto st = state.accounts.with(
        [&](accounts::AccountStore& store) { return accounts::remove_account_and_tokens(store, secrets, uuid); });
    // A failed removal keeps the network session: the account may still have its tokens.
    if (!st) return CommandResult::failed(st.error());
    if (forget_network_session) forget_network_session(uuid);
    return CommandResult::null();
}

CommandResult remove_account_blocking(AppState& state, const Uuid& uuid) {
    Launcher& launcher = state.launcher;
    auto forget = [&launcher](const Uuid& removed) { server::forget_network_session(launcher.network, removed); };
    return remove_account_blocking(state, *launcher.secrets, uuid, forget);
}

CommandResult get_accounts(AppState& state) {
    auto file = state.accounts.with([](const accounts::AccountStore& store) { return store.file; });
    return CommandResult::ok(accounts::accounts_json(file));
}

accounts::MicrosoftLogin microsoft_login_for(std::shared_ptr<AppState> state, accounts::MicrosoftClient client,
                                             std::shared_ptr<accounts::SecretStore> secrets) {
    accounts::LoginSlot* slot = &state->login;
    auto put_account = [state = std::move(state)](const Uuid& uuid, const std::string& username) {
        return state->accounts.with(
            [&](accounts::AccountStore& store) { return accounts::accounts_put_microsoft(store, uuid, username); });
    };
    return accounts::MicrosoftLogin{std::move(client), std::move(secrets), slot, std::move(put_account)};
}

void poll_microsoft_login(std::shared_ptr<App> app, accounts::MicrosoftLogin login, accounts::DeviceCodePrompt prompt,
                          CancellationToken cancel, std::uint64_t generation) {
    auto task = [](std::shared_ptr<App> app, accounts::MicrosoftLogin login, accounts::DeviceCodePrompt prompt,
                   CancellationToken cancel, std::uint64_t generation) -> Task<void> {
        auto outcome = co_await accounts::run_microsoft_login(std::move(login), std::move(prompt), std::move(cancel),
                                                              generation);
        // Silence when a newer sign-in took the slot: that one reports for the player.
        if (outcome) (void)app->shell().emit(kMsLoginEvent, outcome->to_json(), EventTarget::AppWindows);
    };
    App& runtime_owner = *app;
    runtime_owner.spawn(task(std::move(app), std::move(login), std::move(prompt), std::move(cancel), generation),
                        "microsoft sign-in");
}

Task<CommandResult> begin_microsoft_login(std::shared_ptr<App> app, std::shared_ptr<AppState> state,
                                          accounts::MicrosoftClient client,
                                          std::shared_ptr<accounts::SecretStore> secrets) {
    auto login = microsoft_login_for(std::move(state), std::move(client), std::move(secrets));
    auto started = co_await accounts::start_microsoft_login(login);
    if (!started) co_return CommandResult::failed(started.error());
    std::string reply = started->prompt.to_json();
    poll_microsoft_login(std::move(app), std::move(login), std::move(started->prompt), std::move(started->begun.cancel),
                         started->begun.generation);
    co_return CommandResult::ok(std::move(reply));
}

Task<CommandResult> begin_microsoft_login(std::shared_ptr<App> app, std::shared_ptr<AppState> state) {
    Launcher& launcher = state->launcher;
    co_return co_await begin_microsoft_login(std::move(app), std::move(state), launcher.microsoft, launcher.secrets);
}

CommandResult cancel_microsoft_login(AppState& state) {
    state.login.cancel_login();
    return CommandResult::null();
}

}  // namespace corv::app
