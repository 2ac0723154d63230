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

namespace corv {
class Launcher;
}  // namespace corv

namespace corv::accounts {

// What a session check needs of the core context.
struct MicrosoftSession {
    MicrosoftClient client;
    std::shared_ptr<SecretStore> secrets;
    // One refresh at a time for all accounts: a second caller waits and then
    // finds the tokens the first one stored. Outlives every check.
    AsyncMutex* refresh_lock = nullptr;
};

// The sign-in's client and the session's parts, from the core context.
MicrosoftClient microsoft_client(const Launcher& launcher);
MicrosoftSession microsoft_session(Launcher& launcher);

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
// The same with the core context's client, store and `session_refresh_lock`.
Task<Result<std::string>> ensure_microsoft_session(Launcher& launcher, const Uuid& account);

}  // namespace corv::accounts
