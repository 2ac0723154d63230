// The per-mode record of the installed game: install marks, play time, the
// install state shown to the front-end, and removing a mode's folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/instance/record.hpp"
#include "core/json/json.hpp"
#include "core/paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

modes::GameMode mode_for(std::string id, std::string minecraft) {
    modes::GameMode m;
    m.id = std::move(id);
    m.minecraft = std::move(minecraft);
    return m;
}

TEST(InstanceRecord, InstallsKeepThePlayTimeAndACorruptRecordStartsAgain) {
    TempDir tmp;
    const fs::path data = tmp.path();
    const fs::path file = instance_record_path(data, "survie");

    // Never installed: no play time is collected and no file is made.
    EXPECT_EQ(add_playtime(data, "survie", 5000).value(), 0u);
    EXPECT_FALSE(fs::exists(file));

    // A record without play time reads as 0, and every write has all three keys.
    test::write_file(file, R"({"minecraft":"1.20.4","installedAtMs":7,"extra":true})");
    EXPECT_EQ(read_playtime(data, "survie").value(), 0u);
    EXPECT_EQ(add_playtime(data, "survie", 1500).value(), 1500u);
    EXPECT_EQ(test::read_file(file), "{\n  \"minecraft\": \"1.20.4\",\n  \"installedAtMs\": 7,\n  \"playtimeMs\": 1500\n}");

    ASSERT_TRUE(mark_installed(data, "survie", "1.21.1"));
    auto record = read_instance_record(data, "survie").value();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->minecraft, "1.21.1");
    EXPECT_GT(record->installedAtMs, 1'600'000'000'000u);
    EXPECT_EQ(record->playtimeMs, 1500u);

    // Totals saturate.
    EXPECT_EQ(add_playtime(data, "survie", std::numeric_limits<std::uint64_t>::max()).value(),
              std::numeric_limits<std::uint64_t>::max());

    // A truncated record: one warning per read, then a fresh record at 0.
    test::write_file(file, R"({"minecraft":"1.21.1","installedAt)");
    test::LogCapture logs;
    EXPECT_EQ(add_playtime(data, "survie", 10).value(), 0u);
    EXPECT_EQ(logs.matching("instance record is corrupt, treating the mode as not installed").size(), 1u);
    ASSERT_TRUE(mark_installed(data, "survie", "1.21.1"));
    EXPECT_EQ(read_playtime(data, "survie").value(), 0u);
}

// A check that finds the mode installed leaves its record as it is, install
// time included: written only when it changes, and then only after what it
// vouches for was put on disk (`vouch`, told which), which a failure of stops.
TEST(InstanceRecord, AnInstallIsWrittenOnlyWhenTheRecordChanges) {
    struct Case {
        const char* what;
        std::optional<std::string> before;
        bool written;
        std::uint64_t installed_at;  // 0: now
        std::uint64_t playtime;
        // The document the install completed the stores for.
        std::optional<std::string> version_sha1 = std::nullopt;
    };
    const std::string same = "{\n  \"minecraft\": \"1.21.1\",\n  \"installedAtMs\": 7,\n  \"playtimeMs\": 5\n}";
    const std::vector<Case> cases{
        {"no record", std::nullopt, true, 0, 0},
        {"another version", R"({"minecraft":"1.20.4","installedAtMs":7,"playtimeMs":5})", true, 0, 5},
        {"the same version", same, false, 7, 5},
        {"the same version, another spelling", R"({"minecraft":"1.21.1","installedAtMs":7,"playtimeMs":5,"x":1})",
         false, 7, 5},
        {"a corrupt record", R"({"minecraft":"1.21.1","installedAt)", true, 0, 0},
        {"the same version, completed for the same document",
         R"({"minecraft":"1.21.1","installedAtMs":7,"playtimeMs":5,"versionSha1":"ab"})", false, 7, 5, "ab"},
        {"the same version, completed for another document",
         R"({"minecraft":"1.21.1","installedAtMs":7,"playtimeMs":5,"versionSha1":"ab"})", true, 7, 5, "cd"},
        {"the same version, now knowing its document", same, true, 7, 5, "cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path data = tmp.path();
        const fs::path file = instance_record_path(data, "survie");
        if (c.before) test::write_file(file, *c.before);
        const auto inode = [&] {
            struct stat st {};
            return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
        };
        const auto inode_before = inode();
        std::vector<bool> asked;
        ASSERT_TRUE(mark_installed(
            data, "survie", "1.21.1",
            [&](bool written) -> Status {
                asked.push_back(written);
                return {};
            },
            c.version_sha1));
        EXPECT_EQ(asked, std::vector<bool>{c.written});
        EXPECT_EQ(inode() != inode_before, c.written) << "replaced, or left as it was";
        auto record = read_instance_record(data, "survie").value();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->minecraft, "1.21.1");
        if (c.installed_at) EXPECT_EQ(record->installedAtMs, c.installed_at);
        else EXPECT_GT(record->installedAtMs, 1'600'000'000'000u);
        EXPECT_EQ(record->playtimeMs, c.playtime);
        EXPECT_EQ(record->versionSha1, c.version_sha1);
    }

    TempDir tmp;
    auto refused = mark_installed(tmp.path(), "survie", "1.21.1",
                                  [&](bool) -> Status { return io_error_at(tmp.path(), IoError::other("the disk went away")); });
    EXPECT_FALSE(refused);
    EXPECT_FALSE(fs::exists(instance_record_path(tmp.path(), "survie")));
}

// A game that ends while an update of its mode records the install: both
// rewrite the record, and neither may lose what the other wrote.
TEST(InstanceRecord, ConcurrentPlayTimeAndInstallsLoseNoMinute) {
    TempDir tmp;
    const fs::path data = tmp.path();
    ASSERT_TRUE(mark_installed(data, "survie", "1.21.1"));
    constexpr int kThreads = 6, kRuns = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRuns; ++i) {
                if (t % 2 == 0) ASSERT_TRUE(add_playtime(data, "survie", 1000).ok());
                else ASSERT_TRUE(mark_installed(data, "survie", "1.21.1"));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(read_playtime(data, "survie").value(), std::uint64_t{kThreads / 2 * kRuns * 1000});
}

TEST(InstanceRecord, InstallStatusFromTheRecordAndTheClientJar) {
    TempDir tmp;
    const fs::path data = tmp.path();
    const auto mode = mode_for("survie", "1.21.1");
    const auto status = [&] { return instance_install_status(data, mode).value(); };

    EXPECT_EQ(status(), InstallStatus{});
    ASSERT_TRUE(write_instance_record(data, "survie", {"1.20.4", 1, 0}));
    // Another version: no file is looked at, present or not.
    EXPECT_EQ(status(), (InstallStatus{InstallStatus::State::UpdateAvailable, "1.20.4"}));
    ASSERT_TRUE(mark_installed(data, "survie", "1.21.1"));
    EXPECT_EQ(status(), InstallStatus{});  // the jar is missing
    test::write_file(client_jar_path(data, "1.21.1"), "jar");
    EXPECT_EQ(status(), (InstallStatus{InstallStatus::State::Ready, {}}));
    // A version that can be no folder name was never installed.
    ASSERT_TRUE(mark_installed(data, "survie", "../1.21.1"));
    EXPECT_EQ(instance_install_status(data, mode_for("survie", "../1.21.1")).value(), InstallStatus{});

    EXPECT_EQ(corv::json::to_compact(InstallStatus{InstallStatus::State::UpdateAvailable, "1.20.4"}),
              R"({"state":"updateAvailable","installed":"1.20.4"})");
    EXPECT_EQ(corv::json::to_compact(InstallStatus{InstallStatus::State::Ready, {}}), R"({"state":"ready"})");
}

TEST(InstanceRecord, RemovingAnInstanceTakesItsFolderOnly) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    ASSERT_TRUE(remove_instance(data, "survie"));  // nothing there: removed already

    ASSERT_TRUE(mark_installed(data, "survie", "1.21.1"));
    test::write_file(instance_dir(data, "survie") / "mods" / "a.jar", "jar");
    test::write_file(tmp / "outside" / "keep", "keep");
    fs::create_directory_symlink(tmp / "outside", instance_dir(data, "survie") / "link");
    ASSERT_TRUE(remove_instance(data, "survie"));
    EXPECT_FALSE(fs::exists(instance_dir(data, "survie")));
    EXPECT_EQ(test::read_file(tmp / "outside" / "keep"), "keep");

    // A mode id is one folder name: anything else reaches no file at all.
    test::write_file(data / "instances" / "instance.json", "{}");
    for (const char* bad : {"..", ".", "", "a/b"}) {
        SCOPED_TRACE(bad);
        auto removed = remove_instance(data, bad);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind(), CoreError::Kind::InvalidData);
        EXPECT_FALSE(mark_installed(data, bad, "1.21.1"));
        EXPECT_FALSE(read_instance_record(data, bad));
    }
    EXPECT_TRUE(fs::exists(data / "instances" / "instance.json"));
}

}  // namespace
}  // namespace corv
