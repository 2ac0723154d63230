// A secret store over a map in memory, for tests that need the store's
// interface but not the keyring: it keeps what it is given, and `fail_set`
// makes every later `set` fail as a locked keyring would.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "core/accounts/secrets.hpp"
#include "core/error.hpp"

namespace corv::test {

class MemorySecrets final : public accounts::SecretStore {
public:
    Result<std::optional<accounts::MicrosoftTokens>> get(const Uuid& account) override {
        std::lock_guard l(mu_);
        auto it = map_.find(account);
        if (it == map_.end()) return std::optional<accounts::MicrosoftTokens>();
        return std::optional<accounts::MicrosoftTokens>(it->second);
    }
    Status set(const Uuid& account, const accounts::MicrosoftTokens& tokens) override {
        std::lock_guard l(mu_);
        if (fail_set_) return *fail_set_;
        map_[account] = tokens;
        return {};
    }
    Status remove(const Uuid& account) override {
        std::lock_guard l(mu_);
        map_.erase(account);
        return {};
    }
    void fail_set(CoreError e) {
        std::lock_guard l(mu_);
        fail_set_ = std::move(e);
    }

private:
    std::mutex mu_;
    accounts::SecretsMap map_;
    std::optional<CoreError> fail_set_;
};

}  // namespace corv::test
