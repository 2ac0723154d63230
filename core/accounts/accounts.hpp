// The player's accounts, offline and Microsoft, in `accounts.json`, and which
// one is active. Sign-in tokens are not kept here (see secrets.hpp).
//
// The store is read once at start-up and lives behind the application's
// "accounts" mutex: every function below expects the caller to hold it, and
// each change is made in memory, then the whole file is written at once. A
// failed write keeps the in-memory change; the next successful save catches
// the file up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/account_kind.hpp"
#include "core/accounts/uuid.hpp"
#include "core/json/codec.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace corv::accounts {

struct Account {
    AccountKind kind = AccountKind::Offline;
    std::string username;  // shown, and passed to the game
    Uuid uuid;             // offline: derived from the name; Microsoft: the game profile's id

    friend bool operator==(const Account&, const Account&) = default;
};

struct AccountsFile {
    std::optional<Uuid> active;     // when set, names a listed account
    std::vector<Account> accounts;  // in the order they were added

    friend bool operator==(const AccountsFile&, const AccountsFile&) = default;

    const Account* find(const Uuid& uuid) const;
    // The active account when one is set and still listed.
    std::optional<Account> active_account() const;
};

struct AccountStore {
    std::filesystem::path path;
    AccountsFile file;
    Status writable;  // an error when the file could be neither read nor set aside: saves give it
};

// Display name of a kind, for messages: "Offline" or "Microsoft".
std::string_view account_kind_display(AccountKind kind);

// Reads `accounts.json`: missing gives an empty store; content that does not
// read, or something that is not a data file, is set aside as
// `accounts.json.broken` (earlier copies kept, with a warning) and gives an
// empty store; any other read failure is `Io`. When it cannot be set aside,
// every save of the store fails and the file stays as it is.
Result<AccountStore> accounts_open(const std::filesystem::path& path);

// "unknown account {}" (Account) for an unlisted UUID, and nothing is written.
Status accounts_set_active(AccountStore& store, const Uuid& uuid);
// Lists the offline account unless its UUID is listed already; makes it active
// only when none is. Gives the account, also when it was listed before.
Result<Account> accounts_add_offline(AccountStore& store, std::string_view username);
// Replaces the listed account with this UUID in place, or appends it; makes it active.
Result<Account> accounts_put_microsoft(AccountStore& store, const Uuid& uuid, std::string username);
// Drops every entry with this UUID (none is no error); an active one hands over
// to the first remaining account. Saves in every case.
Status accounts_remove(AccountStore& store, const Uuid& uuid);
Status accounts_save(const AccountStore& store);

// 3 to 16 characters, each an ASCII letter, digit or "_"; else Account
// "username must be 3-16 characters: letters, digits or _".
Status check_offline_username(std::string_view username);

// The offline player's UUID: MD5 of "OfflinePlayer:<name>" made a version 3,
// RFC 4122 variant UUID, the same as the game server derives for the name.
Uuid offline_uuid(std::string_view username);

// An account kind from a parsed JSON value: "offline" / "microsoft", or the
// one-key object form {"offline": null}. `InvalidData` otherwise.
Result<AccountKind> read_account_kind(const json::Value& value);


}  // namespace corv::accounts

namespace corv::json {

// An account kind: a text tag, or the one-key object form whose value is null.
struct AccountKindCodec {
    static constexpr std::string_view expected = "variant identifier";
    template <class Src>
    static bool read(Src& s, AccountKind& out) {
        if (s.peek() == Kind::String) return Codec<AccountKind>::read(s, out);
        if (s.peek() != Kind::Object) return s.fail_invalid_type(expected), false;
        if (!s.begin_object()) return false;
        std::string scratch;
        std::string_view key;
        Step st = s.next_member(key, scratch);
        if (st == Step::Error) return false;
        if (st == Step::End) return s.fail("invalid length 0, expected a map of one variant"), false;
        auto kind = Codec<AccountKind>::from_tag(key);
        if (!kind) {
            s.fail(fmt::format("unknown variant `{}`, expected {}", key, Codec<AccountKind>::expected_list()));
            return false;
        }
        if (s.peek() != Kind::Null) return s.fail_invalid_type("unit variant"), false;
        if (!s.read_null()) return false;
        st = s.next_member(key, scratch);
        if (st == Step::Error) return false;
        if (st != Step::End) return s.fail("invalid length, expected a map of one variant"), false;
        out = *kind;
        return true;
    }
    static void write(Writer& w, AccountKind k) { Codec<AccountKind>::write(w, k); }
};

// UUIDs of the accounts file, in any standard text form.
using AccountUuidCodec = Codec<Uuid>;

template <>
struct Record<accounts::Account> {
    using T = accounts::Account;
    static constexpr std::string_view name = "Account";
    static constexpr auto fields = std::make_tuple(required<AccountKindCodec>("kind", &T::kind),
                                                   required("username", &T::username),
                                                   required<AccountUuidCodec>("uuid", &T::uuid));
};

template <>
struct Record<accounts::AccountsFile> {
    using T = accounts::AccountsFile;
    static constexpr std::string_view name = "AccountsFile";
    static constexpr auto fields = std::make_tuple(optional<AccountUuidCodec>("active", &T::active),
                                                   required("accounts", &T::accounts));
};

}  // namespace corv::json
