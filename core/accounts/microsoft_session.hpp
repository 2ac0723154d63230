// A game access token that stays valid for the next ten minutes, for play and
// for the network's sign-in: the stored one while it is fresh, else a new one
// from the stored Microsoft refresh token through the Xbox chain.
#pragma once

#include <memory>
#include <string>

#include "core/accounts/microsoft_chain.hpp"
#include "core/accounts/secrets.hpp"
#include "core/accounts/uuid.hpp"
#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/task.hpp"

namespace corv::accounts {

// What a session check works with, handed in by its caller: the sign-in's
// client, the store of the tokens and the lock that keeps refreshes apart.
struct MicrosoftSession {
    MicrosoftClient client;
    std::shared_ptr<SecretStore> secrets;
    // One refresh at a time for all accounts: a second caller waits and then
    // finds the tokens the first one stored. Outlives every check.
    AsyncMutex* refresh_lock = nullptr;
};

// The refresh request: the stored refresh token for a new `MsaToken`.
// 400 with "invalid_grant": `Account` "La session Microsoft a expiré,
// reconnecte-toi."; another refusal `HttpStatus`; not sent or an unreadable
// 2xx answer: `Network`. Never retried.
Task<Result<MsaToken>> refresh_microsoft_token(const MicrosoftClient& client, const std::string& refresh_token);

// The account's game access token, refreshed (and stored) when it expires
// within ten minutes. Holds the refresh lock for the whole check. The profile
// that the services return after a refresh must be the account's own; any
// failure leaves the stored tokens as they were.
Task<Result<std::string>> ensure_microsoft_session(const MicrosoftSession& session, const Uuid& account);

}  // namespace corv::accounts
