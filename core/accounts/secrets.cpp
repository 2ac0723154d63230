/*
 * Keeps the sign-in tokens of all accounts as one JSON map, sealed with XChaCha20-Poly1305 under a
 * key held in the system keyring. The first get, set or remove loads the store, merges a
 * plain-text legacy file into it and settles whether tokens go to the encrypted file or, without a
 * keyring, to memory. From then on each file operation decrypts the file anew, and set and remove
 * seal the whole map again. Locks nest in one order: secret_store_lock_, then secrets_lock_, then
 * the key provider's own. Unreadable content is moved away or deleted and counts as an empty map,
 * while keyring and I/O failures are returned.
 */
#include "core/accounts/secrets.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/fs/fd_io.hpp"
#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace corv::accounts {
namespace {

// These checks tie the project's own sizes to libsodium's; with a mismatch the calls below would
// read or write past their buffers.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == DataKey::size);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kSecretsNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSecretsTagBytes);

constexpr std::size_t kHeaderBytes = 8;
// The file is 8 bytes of magic, the 24-byte nonce, then the ciphertext ending in its 16-byte tag.
// The ciphertext starts at 32, and 100 bytes of JSON make a file of 148.
constexpr std::size_t kCipherOffset = kHeaderBytes + kSecretsNonceBytes;

// libsodium's random source is only usable once the library initialised.
bool randomness_ready() {
    // The local static runs sodium_init once, even with several threads. It returns 1 when the
    // library was already initialised, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}
constexpr std::string_view kNoRandomness = "libsodium could not be initialised";

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Zeros the whole buffer, including capacity beyond the current size.
void wipe(std::string& s) {
    // Growing to the capacity does not reallocate and brings the leftovers of longer content into
    // reach. sodium_memzero is used because a compiler may drop an ordinary memset on a buffer
    // that is not read again.
    s.resize(s.capacity());
    sodium_memzero(s.data(), s.size());
    s.clear();
}

// JSON reader errors quote the offending string value; inside the secrets map
// that value may be a token, so the quoted text is left out of the error.
std::string without_quoted_values(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i++];
        out.push_back(c);
        if (c != '"') continue;
        // The closing quote is written at once and the input skipped to its match, so `got "abc"
        // here` becomes `got "…" here`. A backslash skips two characters, which keeps an escaped
        // quote from ending the value early; an unclosed quote drops the rest of the text.
        out += "…\"";
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        ++i;
    }
    return out;
}

CoreError secrets_format_error(std::string_view reason) { return CoreError::account(fmt::format("secrets: {}", reason)); }

Result<SecretsMap> unseal(std::string_view file, const DataKey& key) {
    // The length checks must come before the steps they guard: substr throws beyond the end, and
    // subtracting the tag size from a shorter ciphertext would wrap to a huge allocation.
    if (file.size() < kHeaderBytes) return secrets_format_error("truncated header");
    if (file.substr(0, kHeaderBytes) != kSecretsMagic) return secrets_format_error("unknown format");
    if (file.size() < kCipherOffset) return secrets_format_error("truncated nonce");
    const std::string_view cipher = file.substr(kCipherOffset);
    if (cipher.size() < kSecretsTagBytes) return secrets_format_error("authentication failed");

    std::string plain(cipher.size() - kSecretsTagBytes, '\0');
    unsigned long long plain_len = 0;
    // The magic goes in as associated data, so seal_secrets_file must pass the same 8 bytes. A
    // wrong key and altered bytes give the same failure and cannot be told apart here.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len,
                                                   nullptr, bytes_of(cipher), cipher.size(), bytes_of(kSecretsMagic),
                                                   kHeaderBytes, bytes_of(file.substr(kHeaderBytes)), key.data()) != 0) {
        wipe(plain);
        return secrets_format_error("authentication failed");
    }
    plain.resize(static_cast<std::size_t>(plain_len));
    SecretsMap map;
    auto err = json::read_text(plain, map);
    // Wiped before the parse result is looked at, so neither outcome leaves the decrypted JSON in
    // this buffer.
    wipe(plain);
    if (err) {
        json::Error redacted = *err;
        redacted.message = without_quoted_values(err->message);
        return json::json_error(redacted);
    }
    return map;
}

// Any failure of stat counts as absent, unlike in definitely_absent below.
bool path_absent(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) != 0;
}

// Only a definite "not there" counts: a file we merely cannot look at may still hold tokens.
bool definitely_absent(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

// Each copy clears its own bytes, which matters because data_key hands keys out by value.
DataKey::~DataKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

KeyringKeyProvider::KeyringKeyProvider(KeyringEntry entry) : entry_(std::move(entry)) {}

Result<DataKey> KeyringKeyProvider::data_key() {
    // Held across the keyring calls, so two first callers cannot each create a key and leave one
    // of them sealing with a key that was overwritten.
    std::lock_guard guard(data_key_lock_);
    if (cached_) return *cached_;

    auto secrets = entry_.read_secrets();
    // A keyring that fails to answer must not lead to a new key, since storing one could replace
    // the key the existing file needs.
    if (!secrets) return std::move(secrets).error();
    for (const SecretBytes& secret : *secrets) {
        // Secrets of another length are passed over; the first one that fits becomes the key.
        if (secret.size() != DataKey::size) continue;
        DataKey key;
        std::memcpy(key.data(), secret.data(), DataKey::size);
        cached_ = key;
        return key;
    }

    // The keyring answered: no entry, or only secrets that cannot be a data key.
    if (!randomness_ready()) return CoreError::account(fmt::format("keyring: no system randomness: {}", kNoRandomness));
    DataKey fresh;
    randombytes_buf(fresh.data(), DataKey::size);
    // Stored before it is cached or returned: a file sealed with a key the keyring did not take
    // could not be opened after a restart.
    if (auto stored = entry_.store_secret(fresh.data(), DataKey::size); !stored) return std::move(stored).error();
    if (secrets->empty()) {
        log::info(kSecretsLogTarget, "created the data key in the keyring");
    } else {
        log::warn(kSecretsLogTarget, "replaced a keyring secret that is not a data key",
                  {{"length", std::to_string(secrets->front().size())}});
    }
    cached_ = fresh;
    return fresh;
}

SecretsFile::SecretsFile(std::filesystem::path bin_path, std::filesystem::path legacy_path,
                         std::unique_ptr<KeyProvider> keys)
    : bin_path_(std::move(bin_path)), legacy_path_(std::move(legacy_path)), keys_(std::move(keys)) {}

Result<SecretsMap> SecretsFile::open_secrets_file() {
    auto file = read_file_if_exists(bin_path_);
    if (!file) {
        // Only InvalidData is treated as bad content; any other read error is returned and the
        // file stays where it is.
        if (!file.error().is(CoreError::Kind::InvalidData)) return std::move(file).error();
        return set_aside_secrets_file(file.error().text());
    }
    if (!file->has_value()) return SecretsMap{};
    // A key that cannot be had says nothing about the file, so the error is returned without
    // setting the file aside. When there is no file, the key is not asked for at all.
    auto key = keys_->data_key();
    if (!key) return std::move(key).error();
    auto map = unseal(**file, *key);
    if (!map) return set_aside_secrets_file(map.error().message());
    return map;
}

// A file this key cannot open may still open with another (a keyring restored
// from a backup), so it is kept, owner-only, before a write replaces it; when
// it cannot be moved, nothing is written over it.
Result<SecretsMap> SecretsFile::set_aside_secrets_file(const std::string& reason) {
    auto copy = move_aside(bin_path_, true);
    if (!copy) {
        const std::string why = copy.error().io_source().message();
        log::warn(kSecretsLogTarget,
                  fmt::format("unreadable secrets file {} ({}) could not be moved aside ({}); left as it is",
                              path_text(bin_path_), reason, why));
        // Returning an error here stops set and remove before they seal, which is what keeps the
        // file from being overwritten.
        return io_error_at(
            bin_path_, IoError::other(fmt::format("unreadable, and could not be moved aside ({}); left as it is", why)));
    }
    log::warn(kSecretsLogTarget, fmt::format("ignoring unreadable secrets file {}: {}; moved to {}",
                                             path_text(bin_path_), reason, path_text(*copy)));
    // The empty map lets callers go on: get finds no tokens, and set writes a new file holding
    // just its own account.
    return SecretsMap{};
}

// The legacy file holds tokens in plain text. One that does not read as the
// map is deleted rather than kept: a copy would leave tokens lying on disk.
// Neither its content nor the reader's error, which quotes values, is logged.
Result<SecretsMap> SecretsFile::read_legacy_secrets() {
    auto bytes = read_file_if_exists(legacy_path_);
    if (!bytes) {
        if (!bytes.error().is(CoreError::Kind::InvalidData)) return std::move(bytes).error();
        return drop_legacy_secrets(bytes.error().text());
    }
    if (!bytes->has_value()) return SecretsMap{};
    SecretsMap map;
    const bool parsed = !json::read_text(**bytes, map);
    // Cleared whether or not the parse worked, since these bytes are the tokens in plain text.
    wipe(**bytes);
    if (!parsed) return drop_legacy_secrets(fmt::format("{} does not parse", path_text(legacy_path_)));
    return map;
}

Result<SecretsMap> SecretsFile::drop_legacy_secrets(const std::string& problem) {
    if (is_regular_file_here(legacy_path_)) {
        // A file that vanished in the meantime is as good as deleted, hence no error for ENOENT.
        if (::unlink(legacy_path_.c_str()) != 0 && errno != ENOENT) return io_error_at_errno(legacy_path_, errno);
        log::warn(kSecretsLogTarget, fmt::format("{}; deleted it, no sign-in was taken from it", problem));
        return SecretsMap{};
    }
    // A folder or a link holds no tokens of ours: it is moved aside whole,
    // never emptied or followed.
    if (auto st_aside = set_aside_broken(legacy_path_, problem); !st_aside) return std::move(st_aside).error();
    return SecretsMap{};
}

Status SecretsFile::seal_secrets_file(const SecretsMap& map) {
    std::string plain = json::to_compact(map);
    if (!randomness_ready()) {
        wipe(plain);
        return CoreError::account(fmt::format("secrets: no system randomness: {}", kNoRandomness));
    }
    std::string sealed(kCipherOffset + plain.size() + kSecretsTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    std::memcpy(out, kSecretsMagic.data(), kHeaderBytes);
    // Every write needs a fresh nonce, because the same key seals each version of the file and a
    // repeated nonce would break the encryption. At 24 bytes, random choice makes a repeat
    // negligible, so no counter is kept.
    randombytes_buf(out + kHeaderBytes, kSecretsNonceBytes);

    auto key = keys_->data_key();
    if (!key) {
        wipe(plain);
        return std::move(key).error();
    }
    const std::size_t expected_len = plain.size() + kSecretsTagBytes;
    unsigned long long cipher_len = 0;
    // The header and nonce are read from the front of the same buffer the ciphertext goes into, so
    // both must be in place before this call.
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out + kCipherOffset, &cipher_len, bytes_of(plain),
                                                        plain.size(), out, kHeaderBytes, nullptr,
                                                        out + kHeaderBytes, key->data());
    wipe(plain);
    if (rc != 0 || cipher_len != expected_len)
        return secrets_format_error("sealing failed");
    // Reached only after a complete seal, so a keyring or encryption failure leaves the previous
    // file untouched.
    return write_atomic(bin_path_, sealed, true);
}

Result<SecretsFile::State> SecretsFile::load_secret_store() {
    auto key = keys_->data_key();
    if (key) {
        // With nothing to migrate, the encrypted file is not opened here; an unreadable one is
        // dealt with by the operation that reads it.
        if (path_absent(legacy_path_)) return State::Encrypted;

        auto legacy = read_legacy_secrets();
        if (!legacy) return std::move(legacy).error();
        {
            std::lock_guard guard(secrets_lock_);
            auto map = open_secrets_file();
            if (!map) return std::move(map).error();
            // For an account in both files the legacy tokens win. Sealing comes before the unlink
            // below, so an interruption in between leaves the tokens in at least one file.
            for (auto& [account, tokens] : *legacy) map->insert_or_assign(account, std::move(tokens));
            if (auto sealed = seal_secrets_file(*map); !sealed) return std::move(sealed).error();
        }
        // Until this succeeds the next operation repeats the migration, which gives the same result.
        if (::unlink(legacy_path_.c_str()) != 0 && errno != ENOENT) return io_error_at_errno(legacy_path_, errno);
        log::info(kSecretsLogTarget, "moved the legacy secrets file into the encrypted store",
                  {{"accounts", std::to_string(legacy->size())}});
        return State::Encrypted;
    }

    const CoreError& error = key.error();
    // Memory is used only when the keyring itself failed and there is no encrypted file. Otherwise
    // the player would seem signed out while tokens still sit on disk.
    if (!error.is(CoreError::Kind::Keyring)) return error;
    // The tokens are there but cannot be opened now; a later operation tries again.
    if (!definitely_absent(bin_path_)) return error;

    log::warn(kSecretsLogTarget, "no usable keyring: sign-in tokens are kept in memory until the launcher exits",
              {{"error", error.text()}});
    auto legacy = read_legacy_secrets();
    if (!legacy) return std::move(legacy).error();
    std::lock_guard guard(plain_.lock);
    // A legacy file that parsed stays on disk in this branch, so a later start with a working
    // keyring can still migrate it.
    plain_.map = std::move(*legacy);
    return State::MemoryOnly;
}

Status SecretsFile::ensure_loaded() {
    // The state is set only after a successful load, so a failed one is repeated by the next
    // operation. Once set it is kept: a store in memory does not switch to the file when the
    // keyring comes back.
    if (state_ != State::NotLoaded) return {};
    auto loaded = load_secret_store();
    if (!loaded) return std::move(loaded).error();
    state_ = *loaded;
    return {};
}

Result<std::optional<MicrosoftTokens>> SecretsFile::get(const Uuid& account) {
    std::lock_guard store_guard(secret_store_lock_);
    if (auto st = ensure_loaded(); !st) return std::move(st).error();
    if (state_ == State::MemoryOnly) {
        std::lock_guard guard(plain_.lock);
        auto it = plain_.map.find(account);
        if (it == plain_.map.end()) return std::optional<MicrosoftTokens>{};
        return std::optional<MicrosoftTokens>(it->second);
    }
    auto map = open_secrets_file();
    if (!map) return std::move(map).error();
    auto it = map->find(account);
    if (it == map->end()) return std::optional<MicrosoftTokens>{};
    return std::optional<MicrosoftTokens>(std::move(it->second));
}

Status SecretsFile::set(const Uuid& account, const MicrosoftTokens& tokens) {
    std::lock_guard store_guard(secret_store_lock_);
    if (auto st = ensure_loaded(); !st) return st;
    if (state_ == State::MemoryOnly) {
        std::lock_guard guard(plain_.lock);
        plain_.map.insert_or_assign(account, tokens);
        return {};
    }
    std::lock_guard guard(secrets_lock_);
    // The file holds one map for all accounts, so changing one entry means reading and rewriting
    // everything; the locks keep another change from slipping in between and being lost.
    auto map = open_secrets_file();
    if (!map) return std::move(map).error();
    map->insert_or_assign(account, tokens);
    return seal_secrets_file(*map);
}

Status SecretsFile::remove(const Uuid& account) {
    std::lock_guard store_guard(secret_store_lock_);
    if (auto st = ensure_loaded(); !st) return st;
    if (state_ == State::MemoryOnly) {
        std::lock_guard guard(plain_.lock);
        plain_.map.erase(account);
        return {};
    }
    std::lock_guard guard(secrets_lock_);
    auto map = open_secrets_file();
    if (!map) return std::move(map).error();
    // An unknown account is no error; the file is still sealed again, or created if there was
    // none.
    map->erase(account);
    return seal_secrets_file(*map);
}

Result<KeyringEntry> keyring_entry() {
    return KeyringEntry::describe(std::string(kKeyringService), std::string(kKeyringUser));
}

// Only puts the parts together. The files are read and the data key fetched at the first
// operation, so failures there surface from get, set or remove.
Result<std::shared_ptr<SecretStore>> open_secret_store(const std::filesystem::path& data_root) {
    auto entry = keyring_entry();
    if (!entry) return std::move(entry).error();
    return std::shared_ptr<SecretStore>(std::make_shared<SecretsFile>(
        secrets_bin_path(data_root), secrets_json_path(data_root),
        std::make_unique<KeyringKeyProvider>(std::move(entry).value())));
}

// Best effort, with no result for the caller. A provider that has already cached the key goes on
// using it; a new one will create another key, and a file sealed with the old key is then set
// aside as unreadable.
void forget_data_key() {
    auto entry = keyring_entry();
    if (!entry) return;
    auto removed = entry->remove();
    if (!removed) log::warn(kSecretsLogTarget, "keyring entry not removed", {{"error", removed.error().text()}});
}

}  // namespace corv::accounts
