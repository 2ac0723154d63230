// One entry of the desktop keyring (the freedesktop Secret Service on the
// session bus), named by a service and a user name and holding binary secrets.
//
// Every call is a blocking D-Bus exchange (and may wait on the desktop's
// unlock prompt): callers run it off the UI thread. Each call opens its own
// conversation with the service, so a keyring daemon that went away and came
// back is simply found again at the next call.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace corv::accounts {

// Bytes that must not outlive their use: overwritten with zeros when released.
class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(const unsigned char* data, std::size_t size);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    void wipe();
    std::vector<unsigned char> bytes_;
};

// `CoreError` Keyring carrying the keyring's own error text.
CoreError keyring_error(std::string text);

class KeyringEntry {
public:
    // Fails (Keyring) only when the names cannot name an entry; nothing is asked of the keyring.
    static Result<KeyringEntry> describe(std::string service, std::string user);

    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }

    // The secrets stored under this entry: normally one; none when the keyring
    // answered that there is no such entry. Anything that keeps the keyring
    // from answering that question for certain (no session bus, no secret
    // service, a locked collection that stays locked) is a Keyring error,
    // never "no entry": a caller that creates secrets on "no entry" must not
    // overwrite one it merely could not see.
    Result<std::vector<SecretBytes>> read_secrets() const;

    // Stores `secret` as the entry's secret in the default collection,
    // replacing the secret it held.
    Status store_secret(const unsigned char* secret, std::size_t size) const;

    // Deletes the entry. true: removed; false: there was no such entry.
    Result<bool> remove() const;

private:
    KeyringEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}
    std::string service_;
    std::string user_;
};

}  // namespace corv::accounts
