// The process log: Info and above reach the file in the application's log
// folder under the user's data folder; Debug does not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "app/shell/shell_logging.hpp"
#include "core/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

TEST(ShellLogging, WritesInfoAndAboveToTheApplicationLogFolder) {
    corv::test::TempDir dir("corv-log");
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);

    EXPECT_EQ(corv::app::app_log_dir(), dir.path() / "com.corvath.launcher" / "logs");
    ASSERT_TRUE(corv::app::app_log_dir());
    EXPECT_TRUE(corv::app::init_logging().ok());
    corv::log::debug("corv_launcher_lib", "a debug line");
    corv::log::info("corv_launcher_lib", "data dir: /somewhere");
    corv::log::warn("corv_launcher_lib", "no tray icon: none");
    spdlog::default_logger()->flush();

    fs::path file = *corv::app::app_log_dir() / "Corvath.log";
    ASSERT_TRUE(fs::exists(file));
    std::string text = corv::test::read_file(file);
    EXPECT_NE(text.find("corv_launcher_lib: data dir: /somewhere"), std::string::npos) << text;
    EXPECT_NE(text.find("no tray icon: none"), std::string::npos) << text;
    EXPECT_EQ(text.find("a debug line"), std::string::npos) << text;
    spdlog::drop_all();
}

TEST(ShellLogging, AFolderThatCannotBeMadeLeavesStandardOutput) {
    corv::test::TempDir dir("corv-log");
    // A file where the folder should go: the log falls back, and says why.
    corv::test::write_file(dir.path() / "com.corvath.launcher", "not a folder");
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    auto logging = corv::app::init_logging();
    ASSERT_FALSE(logging.ok());
    EXPECT_NE(logging.error().find("cannot create the log folder"), std::string::npos) << logging.error();
    corv::log::info("corv_launcher_lib", "still logged");
    spdlog::drop_all();
}

TEST(ShellLogging, NoHomeMeansNoLogFolder) {
    corv::test::TempDir dir("corv-log");
    // Relative values are no folders: nothing is written below the working directory.
    const char* home = std::getenv("HOME");
    const std::string saved_home = home != nullptr ? home : "";
    ::setenv("XDG_DATA_HOME", "data", 1);
    ::setenv("HOME", "home", 1);
    fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(corv::app::app_log_dir(), std::nullopt);
    auto logging = corv::app::init_logging();
    fs::current_path(cwd);
    ::setenv("HOME", saved_home.c_str(), 1);
    ASSERT_FALSE(logging.ok());
    EXPECT_NE(logging.error().find("no log folder"), std::string::npos) << logging.error();
    EXPECT_TRUE(fs::is_empty(dir.path()));
    spdlog::drop_all();
}
