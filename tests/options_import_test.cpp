// Carrying a settings file into a mode's instance: which files may be
// chosen, the merge that keeps the instance's own lines, and the seeding
// from the data folder's shared options file.
#include <gtest/gtest.h>

#include <string>

#include "core/packs/options.hpp"
#include "core/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::packs {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(OptionsImportTest, RefusesAFileTheLauncherDoesNotOffer) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path instance = instance_dir(data, "alpha");
    for (const char* name : {"shared/options.txt", "shared/Options.txt", "shared/options.txt.bak", "elsewhere/options.txt"})
        write_file(data / name, "lang:fr_fr\n");
    const fs::path refused[] = {
        data / "shared/Options.txt",
        data / "shared/options.txt.bak",
        data / "elsewhere/options.txt",
        data / "elsewhere/../shared/options.txt",  // the same file, reached another way
        "options.txt",
    };
    for (const auto& chosen : refused) {
        auto done = import_options_file(data, instance, chosen);
        ASSERT_FALSE(done) << chosen;
        EXPECT_EQ(done.error().message(), "invalid data: " + chosen.string() + " is not an options file the launcher offered");
        EXPECT_FALSE(fs::exists(instance / "options.txt"));
    }
    EXPECT_TRUE(import_options_file(data, instance, data / "shared/options.txt"));
    EXPECT_EQ(read_file(instance / "options.txt"), "lang:fr_fr\n");
}

TEST(OptionsImportTest, KeepsTheInstancesOwnLinesAtTheEnd) {
    struct Case {
        const char* what;
        std::string chosen;
        std::optional<std::string> current;
        std::string expected;
    } cases[] = {
        {"merge", "lang:fr_fr\nresourcePacks:[\"a\"]\nfov:0.5\n",
         "resourcePacks:[\"mine\"]\nlastServer:play.corvath.net\n",
         "lang:fr_fr\nfov:0.5\nresourcePacks:[\"mine\"]\nlastServer:play.corvath.net\n"},
        {"line ends", "lang:en_us\r\nfov:1\r\nlast without end", std::nullopt, "lang:en_us\nfov:1\nlast without end\n"},
        {"only kept lines", "resourcePacks:[]\nincompatibleResourcePacks:[]\n", "lastServer:x\n", "\nlastServer:x\n"},
        {"empty", "", std::nullopt, "\n"},
        {"a key only starting like a kept one stays imported", " lastServer:y\nlastServerX:z\n", std::nullopt,
         " lastServer:y\nlastServerX:z\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path data = tmp / "data";
        const fs::path instance = instance_dir(data, "alpha");
        write_file(data / "shared/options.txt", c.chosen);
        if (c.current) write_file(instance / "options.txt", *c.current);
        ASSERT_TRUE(import_options_file(data, instance, data / "shared/options.txt"));
        EXPECT_EQ(read_file(instance / "options.txt"), c.expected);
    }
}

TEST(OptionsImportTest, SeedsOnlyAnInstanceWithoutOptions) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path instance = instance_dir(data, "alpha");
    fs::create_directories(instance);

    auto none = seed_options_from_shared(data, instance);  // no shared file
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(instance / "options.txt"));

    write_file(data / "shared/options.txt", "lang:fr_fr\nlastServer:shared\n");
    auto seeded = seed_options_from_shared(data, instance);
    ASSERT_TRUE(seeded);
    EXPECT_TRUE(*seeded);
    EXPECT_EQ(read_file(instance / "options.txt"), "lang:fr_fr\n");

    // An instance that has its file, even an empty one, keeps it.
    write_file(instance / "options.txt", "");
    auto kept = seed_options_from_shared(data, instance);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
    EXPECT_EQ(read_file(instance / "options.txt"), "");
}

}  // namespace
}  // namespace corv::packs
