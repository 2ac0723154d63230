// Carrying a settings file into a mode's instance: which files may be
// chosen, the merge that keeps the instance's own lines, and the seeding
// from the data folder's shared options file.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <utime.h>

#include "core/packs/options.hpp"
#include "core/json/json.hpp"
#include "core/paths.hpp"
#include "tests/support/home_env.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::packs {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Choosing is checked against the list of offered paths, and the refusal repeats the path exactly
// as it was given. Each refused name must also leave the instance without an options file, so the
// check has to come before anything is written.
TEST(OptionsImportTest, RefusesAFileTheLauncherDoesNotOffer) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path instance = instance_dir(data, "alpha");
    for (const char* name : {"shared/options.txt", "shared/Options.txt", "shared/options.txt.bak", "elsewhere/options.txt"})
        write_file(data / name, "lang:fr_fr\n");
    // The first three entries exist and hold the same importable text as the offered file, so
    // neither a missing file nor bad content can explain the refusal. The last one is a bare
    // relative name.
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
    // The same call with the offered spelling succeeds, which shows that the refusals above came
    // from the path and not from the setup.
    EXPECT_TRUE(import_options_file(data, instance, data / "shared/options.txt"));
    EXPECT_EQ(read_file(instance / "options.txt"), "lang:fr_fr\n");
}

// The result is the chosen file's lines without the kept keys (resourcePacks,
// incompatibleResourcePacks, lastServer), followed by the instance's own lines for those keys. In
// the first case the chosen resourcePacks:["a"] is dropped, lang and fov come through, and the
// instance's two lines follow. CRLF becomes LF and an unfinished last line gets its newline. When
// nothing is left to import, that part still ends in a newline, hence the leading "\n" in the
// third case. Keys match exactly, so a leading space or an extra letter makes a different key.
TEST(OptionsImportTest, KeepsTheInstancesOwnLinesAtTheEnd) {
    struct Case {
        const char* what;
        std::string chosen;
        // No value means that the instance has no options file at all, which an import must accept
        // just like an existing one.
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
        // A fresh folder per case matters: the cases without a current file would otherwise merge
        // with the output of the case before.
        TempDir tmp;
        const fs::path data = tmp / "data";
        const fs::path instance = instance_dir(data, "alpha");
        write_file(data / "shared/options.txt", c.chosen);
        if (c.current) write_file(instance / "options.txt", *c.current);
        ASSERT_TRUE(import_options_file(data, instance, data / "shared/options.txt"));
        EXPECT_EQ(read_file(instance / "options.txt"), c.expected);
    }
}

// The result has two layers: the outer one says whether the call failed, the inner bool whether a
// file was written. The three calls share one instance and depend on their order: nothing to seed
// from, then a real seeding, then a file already in place.
TEST(OptionsImportTest, SeedsOnlyAnInstanceWithoutOptions) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path instance = instance_dir(data, "alpha");
    fs::create_directories(instance);

    auto none = seed_options_from_shared(data, instance);  // no shared file
    // A missing shared file counts as success with false, so a caller must not take false for an
    // error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(instance / "options.txt"));

    write_file(data / "shared/options.txt", "lang:fr_fr\nlastServer:shared\n");
    auto seeded = seed_options_from_shared(data, instance);
    ASSERT_TRUE(seeded);
    EXPECT_TRUE(*seeded);
    // Seeding filters like an import does: lastServer from the shared file is dropped even though
    // the instance has no line of its own to put in its place.
    EXPECT_EQ(read_file(instance / "options.txt"), "lang:fr_fr\n");

    // An instance that has its file, even an empty one, keeps it.
    write_file(instance / "options.txt", "");
    auto kept = seed_options_from_shared(data, instance);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
    EXPECT_EQ(read_file(instance / "options.txt"), "");
}

// A shared options file that is a link is followed, and taken only when what
// it leads to lies in a folder the launcher offers; a link leading elsewhere
// is skipped with a warning, so the play that seeds goes on.
TEST(OptionsImportTest, SeedsThroughALinkOnlyToAnOfferedFile) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path home = tmp / "home";
    // The offered folders of other launchers are found from the home folder, so pointing it at the
    // temporary one makes the .minecraft below an offered folder.
    test::HomeEnvironment env(home.string(), std::nullopt);
    write_file(home / ".minecraft/options.txt", "lang:de_de\n");
    write_file(tmp / "outside/secret", "stolen:1\n");
    fs::create_directories(data / "shared");
    const fs::path instance = instance_dir(data, "alpha");
    fs::create_directories(instance);

    fs::create_symlink(home / ".minecraft/options.txt", shared_options_path(data));
    auto seeded = seed_options_from_shared(data, instance);
    ASSERT_TRUE(seeded) << seeded.error().message();
    EXPECT_TRUE(*seeded);
    EXPECT_EQ(read_file(instance / "options.txt"), "lang:de_de\n");

    // The instance's file has to go first. Seeding leaves an instance that has one alone, so the
    // second call would return false without ever looking at the link.
    fs::remove(instance / "options.txt");
    fs::remove(shared_options_path(data));
    fs::create_symlink(tmp / "outside/secret", shared_options_path(data));
    // Capturing starts only after the first seeding, so the single warning counted below belongs
    // to the link that leads outside.
    test::LogCapture log;
    auto skipped = seed_options_from_shared(data, instance);
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_FALSE(*skipped);
    EXPECT_FALSE(fs::exists(instance / "options.txt"));
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_NE(log.warnings()[0].find("shared options file not used: it leads outside the offered folders"),
              std::string::npos);
}

// A home with a Prism Launcher instance and a planted tree around it: the
// game folders of other launchers are offered, nothing else is.
TEST(OptionsImportTest, TakesOnlyFilesThatReallyLieInOfferedFolders) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path home = tmp / "home";
    const fs::path prism = home / ".local/share/PrismLauncher/instances";
    const fs::path instance = instance_dir(data, "alpha");
    test::HomeEnvironment env(home.string(), std::nullopt);
    write_file(prism / "Good/.minecraft/options.txt", "lang:de_de\nfov:1\n");
    write_file(tmp / "outside/options.txt", "stolen:1\n");
    write_file(tmp / "outside/secret", "stolen:2\n");
    // The link itself sits where an offered file would, and only its target is outside. Judging by
    // the link's own path would let the secret in.
    fs::create_directories(prism / "Linked/.minecraft");
    fs::create_symlink(tmp / "outside/secret", prism / "Linked/.minecraft/options.txt");
    fs::create_directories(prism / "Fifo/.minecraft");
    // Opening a FIFO for reading normally blocks until a writer appears, so code that opened it
    // before checking the file type would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((prism / "Fifo/.minecraft/options.txt").c_str(), 0600), 0);
    write_file(data / "instances/beta/options.txt", "lang:it_it\n");  // another mode's instance

    const fs::path refused[] = {
        prism / "Linked/.minecraft/options.txt",  // a link to a file outside
        tmp / "outside/options.txt",              // a folder no probe reaches
        prism / "Fifo/.minecraft/options.txt",    // not a regular file: refused, never waited on
        prism / "Good/.minecraft/../.minecraft/options.txt",
        fs::path("/etc/\xff\xfe/options.txt"),     // not UTF-8
    };
    // Only the error code is compared here, since these paths fail for different reasons. The
    // instance has to stay without a file after each one.
    for (const auto& chosen : refused) {
        auto done = import_options_file(data, instance, chosen);
        ASSERT_FALSE(done) << chosen;
        EXPECT_EQ(done.error().code(), "invalid_data") << chosen;
        EXPECT_FALSE(fs::exists(instance / "options.txt"));
    }
    ASSERT_TRUE(import_options_file(data, instance, prism / "Good/.minecraft/options.txt"));
    EXPECT_EQ(read_file(instance / "options.txt"), "lang:de_de\nfov:1\n");
    // Another mode's instance is an offered source too. This second import also shows that
    // ordinary lines are replaced as a whole: fov:1 from the first import is gone, because only
    // the kept keys survive from the instance.
    ASSERT_TRUE(import_options_file(data, instance, data / "instances/beta/options.txt"));
    EXPECT_EQ(read_file(instance / "options.txt"), "lang:it_it\n");
}

// The list is sorted by modification time across all sources, newest first. Minecraft and the beta
// mode tie at 1000 seconds, and there the other launcher comes before the own mode; Prism's file
// at 10 seconds comes last although it belongs to another launcher.
TEST(OptionsImportTest, ListsOtherLaunchersThenOwnModesNewestFirst) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path home = tmp / "home";
    const fs::path prism = home / ".local/share/PrismLauncher/instances";
    // The time is set after the write, because writing would reset it. The lambda has to return
    // void for ASSERT_EQ to compile, and a failure there leaves only the lambda, not the test.
    auto write_at = [](const fs::path& p, const std::string& text, long seconds) {
        write_file(p, text);
        struct utimbuf times {seconds, seconds};
        ASSERT_EQ(::utime(p.c_str(), &times), 0);
    };
    // The language is found on any line and trimmed, giving "en_us" here. A "lang:" with nothing
    // after it gives an empty string, while a file without such a line, like beta's, gives null.
    write_at(home / ".minecraft/options.txt", "fov:1\nlang: en_us \n", 1000);
    write_at(prism / "Old/.minecraft/options.txt", "lang:\n", 10);
    write_at(prism / "Empty/.minecraft/options.txt", "", 5000);            // empty: not offered
    fs::create_directories(prism / "Folder/.minecraft/options.txt");         // a folder: not offered
    write_at(prism / "Bad\xff/.minecraft/options.txt", "lang:x\n", 4000);  // not UTF-8: left out
    write_at(instance_dir(data, "alpha") / "options.txt", "lang:fr_fr\n", 3000);  // the current mode
    write_at(instance_dir(data, "beta") / "options.txt", "fov:2\n", 1000);

    std::vector<modes::GameMode> modes(2);
    modes[0].id = "alpha";
    modes[0].name = "Alpha";
    modes[1].id = "beta";
    modes[1].name = "Bêta";
    const BaseDirs bases{home / ".local/share", home / ".local/share", home, home};
    // The id passed last is the mode being imported into. Its file, at 3000 seconds, would head
    // the list if it were not left out.
    const auto sources = list_options_sources(bases, data, modes, "alpha");
    const std::string expected =
        "[{\"source\":\"Minecraft\",\"profile\":null,\"path\":\"" + (home / ".minecraft/options.txt").string() +
        "\",\"modifiedMs\":1000000,\"language\":\"en_us\"},"
        "{\"source\":\"Corvath\",\"profile\":\"Bêta\",\"path\":\"" + (instance_dir(data, "beta") / "options.txt").string() +
        "\",\"modifiedMs\":1000000,\"language\":null},"
        "{\"source\":\"Prism Launcher\",\"profile\":\"Old\",\"path\":\"" + (prism / "Old/.minecraft/options.txt").string() +
        "\",\"modifiedMs\":10000,\"language\":\"\"}]";
    // Comparing the compact text also fixes the order of the keys, the difference between null and
    // "", and the times in milliseconds (10 seconds become 10000). An own mode is shown by its
    // name, not its id.
    EXPECT_EQ(json::to_compact(sources), expected);
}

}  // namespace
}  // namespace corv::packs
