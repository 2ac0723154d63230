// The core context: per-mode locks, the install token, and opening it
// against a real secret service.
#include <gtest/gtest.h>

#include "core/launcher/launcher.hpp"
#include "tests/support/keyring_fixture.hpp"
#include "tests/support/memory_secrets.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

TEST(Launcher, InstanceLocksAreOnePerModeAndKept) {
    corv::test::TempDir dir;
    auto launcher = *corv::launcher_new(dir.path(), std::make_shared<corv::test::MemorySecrets>());
    auto a = launcher->instance_lock("survie");
    EXPECT_EQ(a, launcher->instance_lock("survie"));
    EXPECT_NE(a, launcher->instance_lock("Survie"));
    EXPECT_EQ(launcher->platform.os, corv::install::OsKind::Linux);
    EXPECT_EQ(launcher->platform.arch, "x86_64");
}

TEST(Launcher, ResettingTheInstallTokenStopsOnlyEarlierDownloaders) {
    corv::test::TempDir dir;
    auto launcher = *corv::launcher_new(dir.path(), std::make_shared<corv::test::MemorySecrets>());
    auto before = launcher->install_token();
    auto same = launcher->install_token();
    EXPECT_TRUE(before.cancel.same_as(same.cancel));
    EXPECT_FALSE(before.cancel.same_as(launcher->http.cancel)) << "the client keeps a token of its own";
    launcher->reset_install_token();
    EXPECT_TRUE(before.cancel.is_cancelled());
    EXPECT_TRUE(same.cancel.is_cancelled());
    auto after = launcher->install_token();
    EXPECT_FALSE(after.cancel.is_cancelled());
    EXPECT_FALSE(launcher->http.cancel.is_cancelled());
}

TEST(Launcher, OpensWithAnUnlockedKeyringAndFailsWithoutOne) {
    corv::test::KeyringFixture keyring;
    keyring.start_bus();
    keyring.start_keyring(corv::test::KeyringMode::unlocked);
    auto ok = corv::open_launcher(keyring.data_dir());
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ((*ok)->data_root, keyring.data_dir());

    keyring.restart_keyring(corv::test::KeyringMode::locked);
    auto refused = corv::open_launcher(keyring.data_dir());
    ASSERT_FALSE(refused.ok()) << "a locked keyring must refuse to open the launcher";
    EXPECT_EQ(refused.error().code(), "keyring_unavailable");
}

}  // namespace
