// Removing an account with the real secrets store: an offline account goes
// even when the keyring cannot be reached; a Microsoft account's tokens go
// with it, and a keyring failure then is reported after the file changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/accounts/account_removal.hpp"
#include "tests/support/keyring_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace corv::accounts;
using corv::Uuid;
using corv::test::KeyringFixture;
using corv::test::KeyringMode;

namespace {

const Uuid kMicrosoft = *Uuid::parse("2a9b6c1e-4f3d-4e8a-9b7c-6d5e4f3a2b1c");

AccountStore two_accounts(const fs::path& dir) {
    auto store = *accounts_open(dir / "accounts.json");
    EXPECT_TRUE(accounts_add_offline(store, "Steve").ok());
    EXPECT_TRUE(accounts_put_microsoft(store, kMicrosoft, "Alex").ok());
    return store;
}

TEST(AccountRemoval, OfflineAccountsDoNotNeedTheKeyring) {
    KeyringFixture session;  // no session bus: no keyring can be reached
    const fs::path data = session.data_root();
    // Sealed tokens exist, so the store cannot fall back to memory: every
    // operation needs the data key and fails without a keyring.
    std::string sealed = "CORVSEC1";
    sealed.append(24 + 40, 'x');
    corv::test::write_file(data / "secrets.bin", sealed);
    auto secrets = *open_secret_store(data);
    auto store = two_accounts(data);

    auto offline = remove_account_and_tokens(store, *secrets, offline_uuid("Steve"));
    EXPECT_TRUE(offline.ok()) << offline.error().message();
    EXPECT_EQ(accounts_open(data / "accounts.json")->file.accounts.size(), 1u);
    EXPECT_EQ(corv::test::read_file(data / "secrets.bin"), sealed);

    // A Microsoft account leaves the file first; the keyring failure is then reported.
    auto microsoft = remove_account_and_tokens(store, *secrets, kMicrosoft);
    ASSERT_FALSE(microsoft.ok());
    EXPECT_EQ(microsoft.error().code(), "keyring_unavailable");
    EXPECT_TRUE(accounts_open(data / "accounts.json")->file.accounts.empty());
}

TEST(AccountRemoval, MicrosoftTokensGoWithTheAccount) {
    KeyringFixture session;
    session.start_keyring(KeyringMode::unlocked);
    const fs::path data = session.data_root();
    auto secrets = *open_secret_store(data);
    ASSERT_TRUE(secrets->set(kMicrosoft, {"refresh", "access", 1}).ok());
    auto store = two_accounts(data);

    ASSERT_TRUE(remove_account_and_tokens(store, *secrets, kMicrosoft).ok());
    EXPECT_EQ(*secrets->get(kMicrosoft), std::nullopt);
    EXPECT_EQ(store.file.active, offline_uuid("Steve"));

    // Tokens left behind under a UUID no longer listed are still removed.
    ASSERT_TRUE(secrets->set(kMicrosoft, {"refresh", "access", 1}).ok());
    ASSERT_TRUE(remove_account_and_tokens(store, *secrets, kMicrosoft).ok());
    EXPECT_EQ(*secrets->get(kMicrosoft), std::nullopt);
}

}  // namespace
