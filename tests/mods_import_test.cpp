// Mods brought over from other launchers and the other modes: jars sorted by
// a loopback Modrinth fake into installable, incompatible and unknown, each
// project listed once; and the forced copy of chosen jars against planted
// trees (links, folders not offered, FIFOs, odd names).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/digest/digest.hpp"
#include "core/fs/temp_name.hpp"
#include "core/json/json.hpp"
#include "core/mods/files.hpp"
#include "core/mods/import/mods_import.hpp"
#include "core/net/download.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "core/test_seams.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/home_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::mods {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::HomeEnvironment;
using test::Reply;
using test::TempDir;
using test::write_file;

// Builds one version object as the fake answers it. The id is the number with v- in front, so
// 0.6.0 gives v-0.6.0, and the file list stays empty because these tests only look jars up.
std::string version_json(const std::string& project, const std::string& number) {
    return R"({"id":"v-)" + number + R"(","project_id":")" + project + R"(","name":"n","version_number":")" + number +
           R"(","version_type":"release","files":[]})";
}

TEST(ModsImportTest, SortsJarsByWhatModrinthKnowsAndListsEachProjectOnce) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path data = tmp / "data";
    const fs::path official = home / ".minecraft/mods";
    const fs::path prism = home / ".local/share/PrismLauncher/instances/Pack/.minecraft/mods";
    // Only the data folder is handed to the search; the other launchers' folders are found from
    // the home folder, so it has to point into the temp folder before the call.
    HomeEnvironment env(home.string(), std::nullopt);
    write_file(official / "sodium.jar", "sodium 1.20");          // compatible: another version proposed
    write_file(official / "sodium-old.jar", "sodium 1.19");      // same project, later name: dropped
    write_file(official / "legacy.jar.disabled", "legacy");      // known, no version for the mode
    write_file(official / "mystery.jar", "mystery");             // unknown: counted
    write_file(official / "Sodium.JAR", "sodium 1.20");          // not a mod file name
    write_file(prism / "sodium.jar", "sodium 1.20");             // listed already: dropped, not counted
    write_file(prism / "lithium.jar", "lithium");                // in the mode's player mods
    fs::create_directories(home / ".local/share/PrismLauncher/instances/Bare/.minecraft");  // no mods folder
    write_file(data / "instances/beta/mods/pack-member.jar", "member");  // another mode's instance
    write_file(data / "instances/alpha/mods/own.jar", "own");            // the current mode: never a source
    // The saved version is v-1 while the look-up offers v-0.14, yet the mod is expected as
    // installed: the project id alone decides.
    ASSERT_TRUE(save_player_mods(data, "alpha", {PlayerMod{.project = "LITH", .version = "v-1"}}));

    FakeServer server;
    // The answers are keyed by the SHA-1 of a jar's content, not by its name. Both sodium contents
    // lead to project SOD, which is how two files become one entry. The digest of mystery.jar is
    // in neither answer.
    const std::string compatible = "{\"" + sha1_hex("sodium 1.20") + "\":" + version_json("SOD", "0.6.0") + ",\"" +
                                   sha1_hex("sodium 1.19") + "\":" + version_json("SOD", "0.6.0") + ",\"" +
                                   sha1_hex("lithium") + "\":" + version_json("LITH", "0.14") + ",\"" +
                                   sha1_hex("member") + "\":" + version_json("MEMB", "2.0") + "}";
    const std::string known = "{\"" + sha1_hex("legacy") + "\":" + version_json("LEG", "1.0-old") + "}";
    server.on("POST", "/v2/version_files/update", Reply::ok(compatible));
    server.on("POST", "/v2/version_files", Reply::ok(known));
    // The query is the JSON array of the four project ids, percent-encoded, sorted and each named
    // once. The answer leaves out LITH and MEMB and gives LEG an empty title, so all three fall
    // back to the id as their title.
    server.on("GET", "/v2/projects?ids=%5B%22LEG%22%2C%22LITH%22%2C%22MEMB%22%2C%22SOD%22%5D",
              Reply::ok(R"([{"id":"SOD","slug":"sodium","title":"Sodium","description":"","icon_url":"https://i/s.png"},
                            {"id":"LEG","slug":"legacy","title":"","description":""}])"));

    Runtime rt;
    auto client = modrinth::ModrinthClient{server.url("/v2"), *http_client(), std::make_shared<AsyncSemaphore>(4)};
    auto sources = rt.block_on(mods_import_sources(client, data, "alpha", "1.21.1"));
    ASSERT_TRUE(sources) << sources.error().message();
    // In byte order sodium-old.jar comes before sodium.jar, as '-' sorts before '.', and it is the
    // one listed for SOD. The skipped count of 1 is mystery.jar alone: neither the second sodium
    // jar nor Sodium.JAR adds to it. The Bare instance and the current mode alpha do not appear at
    // all.
    const std::string expected =
        R"([{"launcher":"Minecraft","instance":"","path":")" + official.string() + R"(",)"
        R"("mods":[{"project":"SOD","slug":"sodium","title":"Sodium","iconUrl":"https://i/s.png","fileName":"sodium-old.jar","versionNumber":"0.6.0","state":"installable"}],)"
        R"("incompatible":[{"project":"LEG","title":"LEG","iconUrl":null,"fileName":"legacy.jar.disabled","versionNumber":"1.0-old"}],"skipped":1},)"
        R"({"launcher":"Prism Launcher","instance":"Pack","path":")" + prism.string() + R"(",)"
        R"("mods":[{"project":"LITH","slug":"","title":"LITH","iconUrl":null,"fileName":"lithium.jar","versionNumber":"0.14","state":"installed"}],"incompatible":[],"skipped":0},)"
        R"({"launcher":"Corvath","instance":"beta","path":")" + (data / "instances/beta/mods").string() + R"(",)"
        R"("mods":[{"project":"MEMB","slug":"","title":"MEMB","iconUrl":null,"fileName":"pack-member.jar","versionNumber":"2.0","state":"installable"}],"incompatible":[],"skipped":0}])";
    EXPECT_EQ(json::to_compact(*sources), expected);
    // One request per look-up and one for the metadata, whatever the folders.
    EXPECT_EQ(server.requests().size(), 3u);
}

// The first look-up that fails ends the other, which is not waited for.
TEST(ModsImportTest, AFailedLookUpAbandonsTheOther) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    HomeEnvironment env(home.string(), std::nullopt);
    // At least one jar is needed, or there would be no digest to look up.
    write_file(home / ".minecraft/mods/sodium.jar", "sodium");
    for (const bool compatible_fails : {true, false}) {
        SCOPED_TRACE(compatible_fails ? "the compatible look-up fails" : "the known look-up fails");
        FakeServer server;
        Reply silent;
        // This reply never sends its head, so code that waited for the other look-up would hang
        // here instead of returning the error.
        silent.stall_head = true;
        server.on("POST", "/v2/version_files/update", compatible_fails ? Reply::status_code(500) : silent);
        server.on("POST", "/v2/version_files", compatible_fails ? silent : Reply::status_code(500));
        Runtime rt;
        auto client = modrinth::ModrinthClient{server.url("/v2"), *http_client(), std::make_shared<AsyncSemaphore>(4)};
        auto sources = rt.block_on(mods_import_sources(client, tmp / "data", "alpha", "1.21.1"));
        ASSERT_FALSE(sources);
        // The status error proves the result came from the look-up that answered 500 and not from
        // the silent one running into a timeout.
        EXPECT_TRUE(sources.error().is(CoreError::Kind::HttpStatus)) << sources.error().message();
    }
}

TEST(ModsImportTest, ForcedCopiesTakeOnlyOfferedJarsAndNeverReplace) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path data = tmp / "data";
    const fs::path mods = home / ".minecraft/mods";
    const fs::path target = data / "instances/alpha/mods";
    HomeEnvironment env(home.string(), std::nullopt);
    write_file(mods / "fast.jar.disabled", "fast");
    write_file(mods / "kept.jar", "new kept");
    write_file(target / "kept.jar", "old kept");
    write_file(mods / "notes.txt", "text");
    write_file(mods / "evil\n.jar", "evil");
    // The byte 0xff cannot occur in valid UTF-8, so no decoding gives this name a meaning.
    write_file(mods / "bad\xff.jar", "bad");
    write_file(tmp / "outside/secret.jar", "secret");
    write_file(tmp / "outside/mods/far.jar", "far");
    fs::create_symlink(tmp / "outside/secret.jar", mods / "link-out.jar");
    // Opening a FIFO for reading blocks until a writer comes, and none does here, so a copy that
    // opened before checking the file type would hang the test.
    ASSERT_EQ(::mkfifo((mods / "fifo.jar").c_str(), 0600), 0);
    fs::create_directories(mods / "folder.jar");
    // A link planted in the instance where a copy will land.
    fs::create_symlink(tmp / "outside/planted.jar", target / "planted.jar");
    write_file(mods / "planted.jar", "planted");

    auto done = copy_mod_jars(data, "alpha", {mods / "fast.jar.disabled", mods / "kept.jar", mods / "planted.jar"});
    ASSERT_TRUE(done) << done.error().message();
    // The disabled suffix is dropped on the way: the copy arrives as fast.jar and is reported
    // under that name.
    EXPECT_EQ(done->copied, (std::vector<std::string>{"fast.jar"}));
    // A taken name is no error for the call; the jar is listed as skipped and the others are still
    // copied. The planted link counts as taken although it points to nothing.
    EXPECT_EQ(done->skipped, (std::vector<std::string>{"kept.jar", "planted.jar"}));
    EXPECT_EQ(test::read_file(target / "fast.jar"), "fast");
    EXPECT_EQ(test::read_file(target / "kept.jar"), "old kept");
    // Writing through the planted link would have created this file outside the instance.
    EXPECT_FALSE(fs::exists(tmp / "outside/planted.jar"));

    struct Case {
        fs::path chosen;
        std::string code;
    } refused[] = {
        {mods / "notes.txt", "invalid_data"},            // not a mod file
        {mods / "link-out.jar", "invalid_data"},         // a link to outside
        {tmp / "outside/mods/far.jar", "invalid_data"},  // a folder not offered
        {mods / "evil\n.jar", "invalid_data"},           // a control character
        {mods / "bad\xff.jar", "invalid_data"},          // not UTF-8
        {mods / "fifo.jar", "io"},                       // not a regular file: never opened
        {mods / "folder.jar", "io"},
        {mods / "gone.jar", "io"},
    };
    // Each path is passed in a call of its own, so every refusal is seen by itself and not hidden
    // behind an earlier one.
    for (const auto& c : refused) {
        auto failed = copy_mod_jars(data, "alpha", {c.chosen});
        ASSERT_FALSE(failed) << c.chosen;
        EXPECT_EQ(failed.error().code(), c.code) << c.chosen;
    }
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename());
    // A directory iterator gives names in no fixed order, so they are sorted before the
    // comparison. The planted.jar in the list is still the link made above.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<fs::path>{"fast.jar", "kept.jar", "planted.jar"}));

    // A jar the player drops at the name while the copy is written stays.
    write_file(mods / "late.jar", "copied");
    // The lambda is called at once, so the seam is gone again before the checks below run.
    auto raced = [&] {
        const ScopedTestSeams seams({.before_commit = [](const fs::path& temp) {
            // At this point the copy is complete under a temporary name in the target folder but
            // does not have its final name yet. Writing late.jar next to it takes that name at the
            // last moment, after any earlier check for it.
            write_file(temp.parent_path() / "late.jar", "dropped meanwhile");
            return Status{};
        }});
        return copy_mod_jars(data, "alpha", {mods / "late.jar"});
    }();
    ASSERT_TRUE(raced) << raced.error().message();
    EXPECT_TRUE(raced->copied.empty());
    EXPECT_EQ(raced->skipped, (std::vector<std::string>{"late.jar"}));
    EXPECT_EQ(test::read_file(target / "late.jar"), "dropped meanwhile");
    // The copy that lost the race must also clean up its temporary file.
    EXPECT_TRUE(test::part_files(target).empty());
}

}  // namespace
}  // namespace corv::mods
