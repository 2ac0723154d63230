/*
 * Checks how settings are read from, repaired in and saved to a config.json, and how a mode's
 * memory figure follows from them. The loading tests write the file, start a LogCapture and only
 * then load, so that the warnings counted belong to that load; then they compare settings,
 * warnings and what is left on disk. Each case has its own TempDir, so no file carries over. The
 * last two tests need no disk: they work on Settings values and on parsed JSON.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/config/settings.hpp"
#include "core/json/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

using corv::Settings;
using corv::test::LogCapture;
using corv::test::TempDir;

namespace {

TEST(Settings, MissingFileGivesDefaultsAndCreatesNothing) {
    TempDir dir;
    LogCapture logs;
    auto store = corv::load_settings(dir / "config.json");
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->settings, Settings{});
    EXPECT_TRUE(store->settings.memoryAuto);
    EXPECT_TRUE(logs.warnings().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST(Settings, MigrationAndRangeRepair) {
    struct Case {
        std::string file;
        bool memory_auto;
        std::uint32_t max_mb;
        std::string warning;  // empty: none
    };
    // Without a memoryAuto key, the size as written decides: 4096, the default, means automatic,
    // and another number means the user chose it. That happens before the range repair: 100 gives
    // memoryAuto false although the size itself goes back to 4096. Both ends of the range, 1024
    // and 32768, are accepted.
    const Case cases[] = {
        {R"({"maxMemoryMb": 6144})", false, 6144, ""},
        {R"({"maxMemoryMb": 4096})", true, 4096, ""},
        {R"({"memoryAuto": false, "maxMemoryMb": 4096})", false, 4096, ""},
        {R"({"maxMemoryMb": 100})", false, 4096, "maxMemoryMb out of range, back to default"},
        {R"({"maxMemoryMb": 1024})", false, 1024, ""},
        {R"({"maxMemoryMb": 32768})", false, 32768, ""},
        {R"({"maxMemoryMb": 32769})", false, 4096, "maxMemoryMb out of range, back to default"},
        {"[false]", true, 4096, ""},  // the array form has no key: the migration rule decides
        {"[true, 2048]", false, 2048, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        corv::test::write_file(dir / "config.json", c.file);
        LogCapture logs;
        auto store = corv::load_settings(dir / "config.json");
        ASSERT_TRUE(store.ok()) << c.file;
        EXPECT_EQ(store->settings.memoryAuto, c.memory_auto) << c.file;
        EXPECT_EQ(store->settings.maxMemoryMb, c.max_mb) << c.file;
        auto warnings = logs.warnings();
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << c.file;
        } else {
            // An ASSERT, because the next line indexes the first warning.
            ASSERT_EQ(warnings.size(), 1u) << c.file;
            EXPECT_EQ(warnings[0], "corv_core::config: " + (dir / "config.json").string() + ": " + c.warning);
        }
        // Nothing is written back at load.
        EXPECT_EQ(corv::test::read_file(dir / "config.json"), c.file);
    }
}

TEST(Settings, PerModeOverridesOutOfRangeAreDroppedWithOneWarning) {
    TempDir dir;
    // Three repairs in one file: 500000 and 10 are out of range, 2048 is kept, and the empty entry
    // has nothing to repair.
    corv::test::write_file(dir / "config.json", R"({"memoryAuto": true, "maxMemoryMb": 500000,
        "perMode": {"b": {"maxMemoryMb": 2048}, "a": {"maxMemoryMb": 10}, "c": {}}})");
    LogCapture logs;
    auto store = corv::load_settings(dir / "config.json");
    ASSERT_TRUE(store.ok());
    const auto& s = store->settings;
    EXPECT_EQ(s.maxMemoryMb, 4096u);
    // Only the value is dropped: the entry for a stays in the map, or at() would throw.
    EXPECT_TRUE(s.perMode.at("a") == corv::ModeSettings{});
    EXPECT_EQ(s.perMode.at("b").maxMemoryMb, 2048u);
    EXPECT_FALSE(s.perMode.at("c").maxMemoryMb.has_value());
    auto warnings = logs.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    // One line names every repaired field, the top-level one first.
    EXPECT_NE(warnings[0].find(": maxMemoryMb, perMode.a.maxMemoryMb out of range, back to default"), std::string::npos);
}

TEST(Settings, UnreadableFilesAreSetAside) {
    // In turn: a value of the wrong type, a cut-off object, a key given twice (refused even with
    // equal values), and a second document after the first.
    for (std::string bad : {std::string(R"({"memoryAuto": "yes"})"), std::string("{"),
                            std::string(R"({"maxMemoryMb": 4096, "maxMemoryMb": 4096})"), std::string("{} {}")}) {
        TempDir dir;
        corv::test::write_file(dir / "config.json", bad);
        LogCapture logs;
        auto store = corv::load_settings(dir / "config.json");
        ASSERT_TRUE(store.ok());
        EXPECT_EQ(store->settings, Settings{});
        EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
        // The user's bytes survive unchanged under the new name.
        EXPECT_EQ(corv::test::read_file(dir / "config.json.broken"), bad);
        auto warnings = logs.warnings();
        ASSERT_EQ(warnings.size(), 1u) << bad;
        EXPECT_NE(warnings[0].find("does not parse ("), std::string::npos);
        EXPECT_NE(warnings[0].find("config.json.broken and starting from defaults"), std::string::npos);
    }
}

TEST(Settings, SaveValidatesWritesThenTakesTheNewSettings) {
    TempDir dir;
    auto store = *corv::load_settings(dir / "config.json");
    Settings next;
    // Loading repairs a number out of range, but saving refuses it: 40000 is above 32768, and
    // neither the store nor the disk may change.
    next.perMode["x"].maxMemoryMb = 40000;
    auto refused = corv::save_settings(store, next);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "invalid data: perMode.x.maxMemoryMb must be between 1024 and 32768");
    EXPECT_EQ(store.settings, Settings{});
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));

    next.perMode["x"].maxMemoryMb = 6144;
    next.closeToTray = false;
    ASSERT_TRUE(corv::save_settings(store, next).ok());
    EXPECT_EQ(store.settings, next);
    // Reading back through a second load shows that the file, and not just the store, holds the
    // new settings.
    auto reloaded = corv::load_settings(dir / "config.json");
    EXPECT_EQ(reloaded->settings, next);

    // A failed write leaves memory and file as they were.
    std::filesystem::path blocked = dir / "blocked";
    std::filesystem::create_directories(blocked / "config.json" / "x");  // the target is a folder
    corv::SettingsStore broken{blocked / "config.json", Settings{}};
    Settings other;
    other.maxMemoryMb = 2048;
    auto failed = corv::save_settings(broken, other);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), "io");
    EXPECT_EQ(broken.settings, Settings{});
}

TEST(Settings, ModeMemory) {
    corv::MemoryBudget small{2048, 1024}, large{32768, 16384};
    Settings s;
    s.perMode["m"].maxMemoryMb = 2048;
    // The override of 2048 and the 3072 passed in both exceed the small budget's second figure, so
    // the result is 1024.
    EXPECT_EQ(corv::mode_memory_mb(s, "m", 3072, small), 1024u);
    EXPECT_EQ(corv::mode_memory_mb(s, "other", 3072, large), 3072u);
    s.memoryAuto = false;
    s.maxMemoryMb = 8192;
    // With memoryAuto off, the user's 8192 replaces the 3072 passed in.
    EXPECT_EQ(corv::mode_memory_mb(s, "other", 3072, large), 8192u);
    // The user's 8192 is cut to the budget's 6144; the 512 plays no part.
    EXPECT_EQ(corv::mode_memory_mb(s, "other", 512, {0, 6144}), 6144u);
    s.memoryAuto = true;
    // Automatic again, so the 512 passed in counts, raised to the lower limit of 1024.
    EXPECT_EQ(corv::mode_memory_mb(s, "other", 512, large), 1024u);
}

TEST(Settings, CommandFormIsCompactAndReadsWithTheSameRules) {
    Settings s;
    EXPECT_EQ(corv::json::to_compact(s),
              R"({"memoryAuto":true,"maxMemoryMb":4096,"perMode":{},"modeOrder":[],"launchAtLogin":true,"closeToTray":true,"discordPresence":true})");
    // std::get throws if the parse gave an error, which fails the test. The unknown key is
    // ignored, and the absent memoryAuto comes out true.
    auto v = std::get<corv::json::Value>(corv::json::parse(R"({"closeToTray":false,"unknown":1})"));
    auto read = corv::settings_from_value(v);
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->closeToTray);
    EXPECT_TRUE(read->memoryAuto);
}

}  // namespace
