#include "core/accounts/accounts.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/json/json.hpp"

namespace corv::accounts {

const Account* AccountsFile::find(const Uuid& uuid) const {
    for (const auto& a : accounts)
        if (a.uuid == uuid) return &a;
    return nullptr;
}

std::optional<Account> AccountsFile::active_account() const {
    if (!active) return std::nullopt;
    if (const Account* a = find(*active)) return *a;
    return std::nullopt;
}

std::string_view account_kind_display(AccountKind kind) {
    return kind == AccountKind::Microsoft ? "Microsoft" : "Offline";
}

Result<AccountStore> accounts_open(const std::filesystem::path& path) {
    auto loaded = load_json_or_default<AccountsFile>(path);
    if (!loaded) return std::move(loaded).error();
    return AccountStore{path, std::move(loaded->value), std::move(loaded->writable)};
}

Status accounts_save(const AccountStore& store) {
    if (!store.writable) return store.writable.error();
    // Not private: the file names accounts, it holds no secret.
    return write_atomic(store.path, json::to_pretty(store.file), false);
}

Status accounts_set_active(AccountStore& store, const Uuid& uuid) {
    if (!store.file.find(uuid)) return CoreError::account(fmt::format("unknown account {}", uuid.to_string()));
    store.file.active = uuid;
    return accounts_save(store);
}

Result<Account> accounts_add_offline(AccountStore& store, std::string_view username) {
    CORV_TRY(check_offline_username(username));
    Account account{AccountKind::Offline, std::string(username), offline_uuid(username)};
    // The UUID, not the name, is the identity: "Steve" and "steve" are two players.
    if (!store.file.find(account.uuid)) store.file.accounts.push_back(account);
    if (!store.file.active) store.file.active = account.uuid;
    CORV_TRY(accounts_save(store));
    return account;
}

Result<Account> accounts_put_microsoft(AccountStore& store, const Uuid& uuid, std::string username) {
    Account account{AccountKind::Microsoft, std::move(username), uuid};
    auto& list = store.file.accounts;
    auto it = std::find_if(list.begin(), list.end(), [&](const Account& a) { return a.uuid == uuid; });
    if (it != list.end()) *it = account;  // keeps its place in the list
    else list.push_back(account);
    store.file.active = uuid;
    CORV_TRY(accounts_save(store));
    return account;
}

Status accounts_remove(AccountStore& store, const Uuid& uuid) {
    auto& list = store.file.accounts;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Account& a) { return a.uuid == uuid; }),
               list.end());
    if (store.file.active == uuid) {
        if (list.empty()) store.file.active.reset();
        else store.file.active = list.front().uuid;
    }
    return accounts_save(store);
}

Status check_offline_username(std::string_view username) {
    auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    // Byte-wise: every byte of a non-ASCII character fails the test, so the
    // count below is a count of characters.
    if (!std::all_of(username.begin(), username.end(), allowed) || username.size() < 3 || username.size() > 16)
        return CoreError::account("username must be 3-16 characters: letters, digits or _");
    return {};
}

Uuid offline_uuid(std::string_view username) {
    const std::string text = fmt::format("OfflinePlayer:{}", username);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // MD5 is what the name-based (version 3) UUID is defined with; it is an
    // identifier here, not a protection. It cannot fail short of an OpenSSL
    // built without MD5, which Debian's is not.
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr);
    Uuid out;
    std::copy_n(digest.begin(), out.bytes.size(), out.bytes.begin());
    out.bytes[6] = static_cast<std::uint8_t>((out.bytes[6] & 0x0F) | 0x30);  // version 3
    out.bytes[8] = static_cast<std::uint8_t>((out.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return out;
}

Result<AccountKind> read_account_kind(const json::Value& value) {
    AccountKind kind{};
    if (auto err = json::read_value<AccountKind, json::AccountKindCodec>(value, kind)) return json::json_error(*err);
    return kind;
}

}  // namespace corv::accounts
