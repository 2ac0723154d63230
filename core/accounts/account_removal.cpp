/*
 * Works out from the account list whether tokens may exist, then drops the entry and, if so, the
 * tokens.
 */
#include "core/accounts/account_removal.hpp"

#include <algorithm>

namespace corv::accounts {

Status remove_account_and_tokens(AccountStore& store, SecretStore& secrets, const Uuid& uuid) {
    const auto& list = store.file.accounts;
    // Taken before accounts_remove erases the entries; without `listed`, all_of would hold for an
    // unlisted UUID and its tokens would stay.
    const bool listed = store.file.find(uuid) != nullptr;
    const bool offline_only = listed && std::all_of(list.begin(), list.end(), [&](const Account& a) {
                                  return a.uuid != uuid || a.kind == AccountKind::Offline;
                              });
    CORV_TRY(accounts_remove(store, uuid));
    if (offline_only) return {};
    return secrets.remove(uuid);
}

}  // namespace corv::accounts
