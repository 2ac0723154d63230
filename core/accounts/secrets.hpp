// The store of Microsoft sign-in tokens: `secrets.bin` in the data folder,
// sealed with XChaCha20-Poly1305 under a 32-byte data key that lives in the
// desktop keyring.
//
// `secrets.bin`: the magic "CORVSEC1" (8 bytes), a fresh 24-byte nonce, then
// the secrets map as compact JSON encrypted with the magic as associated
// data, followed by the 16-byte tag. Written whole, owner-only, at every change.
//
// Every operation is synchronous and may block on the keyring's D-Bus calls
// (and on an unlock prompt): call it from the blocking pool. Any thread may
// call it. Locks, outer to inner: "secret store lock" → "secrets lock" →
// "data key lock"; a caller holding "accounts" takes it before them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/accounts/keyring.hpp"
#include "core/accounts/uuid.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace corv::accounts {

inline constexpr std::string_view kSecretsLogTarget = "corv_core::accounts::secrets";
inline constexpr std::string_view kKeyringService = "CorvLauncher";
inline constexpr std::string_view kKeyringUser = "wzgcrha-xpx";
inline constexpr std::string_view kSecretsMagic = "CORVSEC1";
inline constexpr std::size_t kSecretsNonceBytes = 24;
inline constexpr std::size_t kSecretsTagBytes = 16;

struct MicrosoftTokens {
    std::string refresh_token;
    std::string mc_access_token;
    std::uint64_t mc_expires_at_ms = 0;  // expiry of mc_access_token, ms since the Unix epoch

    friend bool operator==(const MicrosoftTokens&, const MicrosoftTokens&) = default;
};

// Account UUID → tokens; keys written lower-case hyphenated, read in any UUID form.
using SecretsMap = std::unordered_map<Uuid, MicrosoftTokens>;

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The account's tokens, or none when nothing is stored for it.
    virtual Result<std::optional<MicrosoftTokens>> get(const Uuid& account) = 0;
    // Stores the tokens, replacing any earlier entry of that account.
    virtual Status set(const Uuid& account, const MicrosoftTokens& tokens) = 0;
    // Removes the account's entry; no entry is no error.
    virtual Status remove(const Uuid& account) = 0;
};

// The 32-byte data key. Every copy is overwritten with zeros when it is released.
class DataKey {
public:
    static constexpr std::size_t size = 32;
    DataKey() = default;
    DataKey(const DataKey& other) = default;
    DataKey& operator=(const DataKey& other) = default;
    ~DataKey();
    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }

private:
    std::array<unsigned char, size> bytes_{};
};

class KeyProvider {
public:
    virtual ~KeyProvider() = default;
    virtual Result<DataKey> data_key() = 0;
};

// The data key from the keyring entry, created there on first need and cached
// after the first success. A new key is only made when the keyring answered
// that the entry is absent (or holds a secret of another length); a keyring
// that is locked or not answering gives a Keyring error instead, so an
// existing key is never replaced by accident.
class KeyringKeyProvider final : public KeyProvider {
public:
    explicit KeyringKeyProvider(KeyringEntry entry);
    Result<DataKey> data_key() override;

private:
    KeyringEntry entry_;
    std::mutex data_key_lock_;  // "data key lock"
    std::optional<DataKey> cached_;
};

// The `SecretStore` of the launcher. Loads on first use: migrates a legacy
// `secrets.json` into `secrets.bin`; without a usable keyring and without a
// `secrets.bin` it keeps tokens in this process's memory only. A `secrets.bin`
// that cannot be opened is moved aside (`secrets.bin.broken`, owner-only,
// earlier copies kept) before anything replaces it; a legacy file that does
// not parse is deleted.
class SecretsFile final : public SecretStore {
public:
    SecretsFile(std::filesystem::path bin_path, std::filesystem::path legacy_path, std::unique_ptr<KeyProvider> keys);

    Result<std::optional<MicrosoftTokens>> get(const Uuid& account) override;
    Status set(const Uuid& account, const MicrosoftTokens& tokens) override;
    Status remove(const Uuid& account) override;

private:
    enum class State { NotLoaded, Encrypted, MemoryOnly };

    // Tokens kept for this process alone when no keyring can be used.
    struct PlainSecrets {
        std::mutex lock;  // "secrets lock"
        SecretsMap map;
    };

    Status ensure_loaded();
    Result<State> load_secret_store();
    Result<SecretsMap> open_secrets_file();
    Result<SecretsMap> set_aside_secrets_file(const std::string& reason);
    Result<SecretsMap> read_legacy_secrets();
    Result<SecretsMap> drop_legacy_secrets(const std::string& problem);
    Status seal_secrets_file(const SecretsMap& map);

    std::filesystem::path bin_path_;
    std::filesystem::path legacy_path_;
    std::unique_ptr<KeyProvider> keys_;
    std::mutex secrets_lock_;      // "secrets lock": read-modify-write of secrets.bin
    std::mutex secret_store_lock_;  // "secret store lock": the load state, held for a whole operation
    State state_ = State::NotLoaded;
    PlainSecrets plain_;
};

// The keyring entry of the data key: service "CorvLauncher", user "wzgcrha-xpx".
Result<KeyringEntry> keyring_entry();

// The store for the data folder. Reads and writes nothing yet; fails (Keyring)
// only when the keyring entry cannot be described.
Result<std::shared_ptr<SecretStore>> open_secret_store(const std::filesystem::path& data_root);

// Deletes the data key's keyring entry (used by the data purge). A missing
// entry is success; any other failure is logged as a warning. Never fails.
void forget_data_key();

}  // namespace corv::accounts

template <>
struct corv::json::Record<corv::accounts::MicrosoftTokens> {
    using T = corv::accounts::MicrosoftTokens;
    static constexpr std::string_view name = "MicrosoftTokens";
    static constexpr auto fields = std::make_tuple(required("refresh_token", &T::refresh_token),
                                                   required("mc_access_token", &T::mc_access_token),
                                                   required("mc_expires_at_ms", &T::mc_expires_at_ms));
};
