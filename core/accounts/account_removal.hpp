// Removing an account from the launcher: its entry in `accounts.json`, then
// the sign-in tokens it may have in the secret store.
#pragma once

#include "core/accounts/accounts.hpp"
#include "core/accounts/secrets.hpp"
#include "core/result.hpp"

namespace corv::accounts {

// With the "accounts" lock held by the caller, so no other change of the file
// runs between the two writes. `accounts_remove` first (its failure ends it
// and the tokens stay); then the tokens under the same UUID, unless every
// entry removed was an offline account: those never had tokens, and their
// removal must not depend on the keyring being reachable. A UUID that was not
// listed still has its tokens removed (tokens left by an earlier failure).
// Blocking (file writes, keyring).
Status remove_account_and_tokens(AccountStore& store, SecretStore& secrets, const Uuid& uuid);

}  // namespace corv::accounts
