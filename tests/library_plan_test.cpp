// The game file layout: the library plan of the fixture version, Maven
// coordinates to paths, names from downloaded metadata that would leave their
// folder, download addresses, and the removal of asset completion markers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/install/libraries.hpp"
#include "core/install/maven.hpp"
#include "core/json/json.hpp"
#include "core/net/download.hpp"
#include "core/net/url_policy.hpp"
#include "core/paths.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corv::install;
using corv::HostPlatform;
using corv::OsKind;

// No test here creates this folder: the tests only compare paths built under it, so it need not
// exist on the machine that runs them.
const fs::path kData = "/data/CorvLauncher";
const HostPlatform kLinux{OsKind::Linux, "x86_64"};

// Reads and parses the document anew on each call, so a test may alter its copy without touching
// the others. A parse failure is recorded with EXPECT, since ASSERT returns without a value and
// cannot be used in a function that returns one; the caller then gets a default VersionJson.
VersionJson fixture_version() {
    std::ifstream in((corv::test::test_data() / "install/version.json").string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto read = corv::json::from_text<VersionJson>(text.str());
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : VersionJson{};
}

// Keeps the plan's order and its duplicates, so one comparison of vectors checks the number, order
// and destination of the downloads.
std::vector<fs::path> job_paths(const LibraryPlan& plan) {
    std::vector<fs::path> out;
    for (const auto& job : plan.jobs) out.push_back(job.path);
    return out;
}

// The empty braces are the default address policy, which takes https only.
TEST(LibraryPlan, FixtureVersionOnLinux) {
    auto plan = plan_libraries(kData, kLinux, {}, fixture_version());
    ASSERT_TRUE(plan) << plan.error().message();
    const fs::path libs = kData / "shared/libraries";
    // Document order; the osx and windows natives and the jinput library on
    // osx only are left out, the classifier-only and download-less libraries
    // install nothing, the duplicate stays a duplicate.
    const std::vector<fs::path> classpath = {
        libs / "com/mojang/logging/1.2.7/logging-1.2.7.jar",
        libs / "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar",
        libs / "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar",
        libs / "net/java/jinput/jinput/2.0.5/jinput-2.0.5.jar",
        libs / "com/mojang/logging/1.2.7/logging-1.2.7.jar",
    };
    // Order and repetition both count here: the logging jar is expected at index 0 and again at
    // index 4.
    EXPECT_EQ(plan->classpath, classpath);

    const fs::path log_config = kData / "shared/versions/log-configs/client-1.12.xml";
    // The plan's log configuration is optional, and an empty optional never equals a path, so this
    // also proves it is set.
    ASSERT_EQ(plan->log_config, log_config);
    // Each classpath entry has a download at the same index, the duplicate included, and the log
    // configuration comes last: 5 + 1 = 6 jobs. The lookups of jobs[1] and jobs.back() below rely
    // on this order.
    auto expected_jobs = classpath;
    expected_jobs.push_back(log_config);
    EXPECT_EQ(job_paths(*plan), expected_jobs);

    const auto& lwjgl = plan->jobs[1];
    EXPECT_EQ(lwjgl.url, "https://libraries.example.net/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar");
    EXPECT_EQ(lwjgl.sha1, "29589B5F87ED335A6C7E7EE6A5775F81F97ECB84");  // compared without regard to case
    EXPECT_EQ(lwjgl.size, 785041u);
    EXPECT_EQ(lwjgl.within, libs);
    const auto& log_job = plan->jobs.back();
    EXPECT_EQ(log_job.sha1, "bd65e7d2e3c237be76cfbef4c2405033d7f91521");
    EXPECT_EQ(log_job.size, 888u);
    // The log configuration is bound to its own folder, not to the libraries folder the jars
    // carry.
    EXPECT_EQ(log_job.within, kData / "shared/versions/log-configs");
}

// The same document is planned for other hosts, so the differences come from the platform alone.
// The system and the architecture both decide: a Mac with aarch64 takes the arm64 natives, Windows
// with x86 takes the x86 ones.
TEST(LibraryPlan, OtherPlatformsTakeTheirOwnNatives) {
    auto version = fixture_version();
    auto mac = plan_libraries(kData, {OsKind::Mac, "aarch64"}, {}, version);
    ASSERT_TRUE(mac);
    // One entry fewer than the five on Linux. The natives jar stays at index 2, after the logging
    // jar and the main lwjgl jar.
    EXPECT_EQ(mac->classpath.size(), 4u);
    EXPECT_EQ(mac->classpath[2].filename(), "lwjgl-3.3.3-natives-macos-arm64.jar");
    auto windows = plan_libraries(kData, {OsKind::Windows, "x86"}, {}, version);
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->classpath[2].filename(), "lwjgl-3.3.3-natives-windows-x86.jar");

    // A version without libraries or logging is valid: the plan succeeds with empty lists and no
    // log configuration, rather than failing.
    VersionJson bare = version;
    bare.libraries.clear();
    bare.logging.reset();
    auto empty = plan_libraries(kData, kLinux, {}, bare);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->classpath.empty());
    EXPECT_TRUE(empty->jobs.empty());
    EXPECT_FALSE(empty->log_config);
}

// Hostile metadata: the whole plan is refused, whichever entry is at fault.
TEST(LibraryPlan, NamesThatWouldLeaveTheirFolderAreRefused) {
    // Slashes are allowed here, but each component must be an ordinary name: empty, "." and ".."
    // components are refused, even where the path would stay inside, as with "org/./lwjgl.jar".
    // Backslashes are refused on Linux too. The NUL case passes its length, 6 + 1 + 7 = 14,
    // because a plain literal would end at the NUL and test "org/lw" instead.
    const std::string artifact_paths[] = {
        "../../../.bashrc",
        "/etc/passwd",
        "org/../../escape.jar",
        "org/lwjgl/..",
        "",
        "org//lwjgl.jar",
        "org/./lwjgl.jar",
        "org/lwjgl/",
        "org\\..\\..\\escape.jar",
        std::string("org/lw\0jgl.jar", 14),
        "org/lw\njgl.jar",
    };
    for (const auto& bad : artifact_paths) {
        auto version = fixture_version();
        // Entry 2 applies on Linux, so its path is checked. The other entries keep their good
        // values, which shows that one bad path is enough to refuse the plan.
        version.libraries[2].downloads->artifact->path = bad;
        auto plan = plan_libraries(kData, kLinux, {}, version);
        ASSERT_FALSE(plan) << bad;
        EXPECT_EQ(plan.error().code(), "invalid_data");
        // The expected text is built with the same quoting helper, so this fixes which value is
        // reported, not how it is escaped.
        EXPECT_EQ(plan.error().message(),
                  "invalid data: library path is not a plain relative path: " + corv::debug_quoted(bad));
    }
    // A library that does not apply here is never looked at.
    auto version = fixture_version();
    // Entry 3 is skipped on Linux before its path is checked, so even a path that climbs out does
    // not refuse the plan.
    version.libraries[3].downloads->artifact->path = "../../osx-only.jar";
    EXPECT_TRUE(plan_libraries(kData, kLinux, {}, version));

    // An id must be a single file name, so "logs/client.xml" is refused although it would stay
    // below the folder; a library path may hold slashes. The NUL case again needs its length, 6 +
    // 1 + 4 = 11.
    const std::string log_ids[] = {"", ".", "..", "../client.xml", "logs/client.xml", "..\\client.xml",
                                   std::string("client\0.xml", 11), "client\x7f.xml"};
    for (const auto& bad : log_ids) {
        auto v = fixture_version();
        v.logging->client->file.id = bad;
        auto plan = plan_libraries(kData, kLinux, {}, v);
        ASSERT_FALSE(plan) << bad;
        EXPECT_EQ(plan.error().message(),
                  "invalid data: log configuration id is not a plain file name: " + corv::debug_quoted(bad));
    }
}

// Checks the address rule by itself, then through plan_libraries, to show that the plan applies
// the policy it is given to both libraries and the log configuration.
TEST(LibraryPlan, DownloadAddressesMustBeHttps) {
    struct Case {
        const char* url;
        bool launcher, test_tooling;
    };
    const Case cases[] = {
        {"https://libraries.example.net/a.jar", true, true},
        {"HTTPS://libraries.example.net/a.jar", true, true},
        {"http://libraries.example.net/a.jar", false, false},
        {"http://127.0.0.1:8080/a.jar", false, true},
        {"http://127.9.0.1/a.jar", false, true},
        {"http://2130706433/a.jar", false, true},  // 127.0.0.1 written as one number
        {"http://[::1]:8080/a.jar", false, true},
        {"http://127.example.net/a.jar", false, false},
        {"http://localhost/a.jar", false, false},
        {"http://[::2]/a.jar", false, false},
        {"ftp://127.0.0.1/a.jar", false, false},
        {"file:///etc/passwd", false, false},
        {"//libraries.example.net/a.jar", false, false},
        {"a.jar", false, false},
        {"", false, false},
    };
    const corv::UrlPolicy launcher;
    const corv::UrlPolicy tooling{.loopback_http = true};
    for (const auto& c : cases) {
        EXPECT_EQ(corv::check_document_url(launcher, c.url).ok(), c.launcher) << c.url;
        EXPECT_EQ(corv::check_document_url(tooling, c.url).ok(), c.test_tooling) << c.url;
    }

    auto version = fixture_version();
    version.libraries[0].downloads->artifact->url = "http://libraries.example.net/a.jar";
    // Even the looser policy refuses this address, since its host is not loopback.
    auto plan = plan_libraries(kData, kLinux, tooling, version);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(),
              "invalid data: download address refused (https only): \"http://libraries.example.net/a.jar\"");
    // Starts from a fresh document, as the library address set above would otherwise refuse the
    // plan before the log address could matter. Below, the two calls differ only in their policy.
    version = fixture_version();
    version.logging->client->file.url = "http://127.0.0.1:4000/client.xml";
    EXPECT_FALSE(plan_libraries(kData, kLinux, launcher, version));
    EXPECT_TRUE(plan_libraries(kData, kLinux, tooling, version));
}

// maven_path turns group:artifact:version, with an optional classifier, into a jar path, the
// group's dots becoming slashes. maven_key gives only the group and artifact folders, so it
// accepts coordinates whose version is missing or bad.
TEST(GameFileLayout, MavenCoordinatesToPaths) {
    struct Case {
        const char* coordinate;
        const char* path;  // nullptr: refused
        const char* key;   // nullptr: refused
    };
    // With "a.b:c:1:d:e" the fifth part is ignored and the file is c-1-d.jar. A classifier may be
    // absent but not empty, so "a:b:1:" has no path. A part that is "." is accepted: "a:b:." gives
    // "b-" + "." + ".jar". A group may not start with a dot, because that dot would become a
    // leading slash.
    const Case cases[] = {
        {"net.example:lib:1.2", "net/example/lib/1.2/lib-1.2.jar", "net/example/lib"},
        {"net.example:lib:1.2:extra", "net/example/lib/1.2/lib-1.2-extra.jar", "net/example/lib"},
        {"a.b:c:1:d:e", "a/b/c/1/c-1-d.jar", "a/b/c"},
        {"a.b:c", nullptr, "a/b/c"},
        {"a:b", nullptr, "a/b"},
        {"a:b:1:", nullptr, "a/b"},
        {"a.b:c::d", nullptr, "a/b/c"},
        {"a/b:c:1", nullptr, nullptr},
        {"a:b\\c:1", nullptr, nullptr},
        {"a:..:1", nullptr, nullptr},
        {"a:b:..", nullptr, "a/b"},
        {"a:b:1:..", nullptr, "a/b"},
        {"a:b:.", "a/b/./b-..jar", "a/b"},
        {"a:.:1", "a/./1/.-1.jar", "a/."},
        {".a:b:1", nullptr, nullptr},       // would be absolute
        {"..:b:1", nullptr, nullptr},
        {"a.:b:1", "a//b/1/b-1.jar", "a//b"},
        {"a..b:c:1", "a//b/c/1/c-1.jar", "a//b/c"},
        {"/etc:passwd:1", nullptr, nullptr},
        {"a:b:1/../../x", nullptr, "a/b"},
        {"a:b\n:1", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"a", nullptr, nullptr},
        {":b:1", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto path = maven_path(c.coordinate);
        auto key = maven_key(c.coordinate);
        const std::string refused = std::string("invalid data: invalid maven coordinate: ") + c.coordinate;
        // A refusal puts its message in place of the path, so one comparison covers both outcomes
        // and shows the wrong one in full.
        EXPECT_EQ(path.ok() ? *path : path.error().message(), c.path ? c.path : refused) << c.coordinate;
        EXPECT_EQ(key.ok() ? *key : key.error().message(), c.key ? c.key : refused) << c.coordinate;
        // Whatever is accepted stays inside the libraries folder. (Where a jar
        // is placed, the folder's own rule refuses "." and empty names too.)
        if (path) {
            // Joining an absolute path with / would drop the libraries folder altogether, so an
            // accepted path must also be relative for this to hold.
            const auto libraries = kData / "shared" / "libraries";
            EXPECT_TRUE(corv::lies_within(libraries, libraries / *path)) << c.coordinate;
        }
    }
    // An accepted part is given back unchanged. An absent one, passed as nullopt, is refused.
    EXPECT_EQ(*check_maven_part("lib", "net.example:lib:1"), "lib");
    EXPECT_EQ(*check_maven_part(".", "net.example:.:1"), ".");
    EXPECT_FALSE(check_maven_part(std::nullopt, "net.example"));
}

TEST(GameFileLayout, SmallHelpers) {
    EXPECT_EQ(ensure_trailing_slash("https://maven.example.net/"), "https://maven.example.net/");
    EXPECT_EQ(ensure_trailing_slash("https://maven.example.net"), "https://maven.example.net/");
    EXPECT_EQ(ensure_trailing_slash(""), "/");

    const std::vector<fs::path> folders = {"libraries/net/example/lib"};
    // Folders are matched by whole components: "lib" covers what lies below it but not "lib2",
    // though the text begins the same, and not its own parent. A trailing slash on the folder
    // makes no difference, and an empty list matches nothing.
    EXPECT_TRUE(matches_any_prefix(folders, "libraries/net/example/lib/1.0/lib-1.0.jar"));
    EXPECT_FALSE(matches_any_prefix(folders, "libraries/net/example/lib2/1.0/lib2-1.0.jar"));
    EXPECT_FALSE(matches_any_prefix(folders, "libraries/net/example"));
    EXPECT_TRUE(matches_any_prefix({"/x", "/d/libs/org/"}, "/d/libs/org/a.jar"));
    EXPECT_FALSE(matches_any_prefix({}, "/d/libs/org/a.jar"));
}

TEST(GameFileLayout, SharedPathsAndTheirNameChecks) {
    // The version id is used twice, as folder and as file name. These two builders return a bare
    // path and need an id that was already checked; asset_index_path checks its name itself and
    // returns an error instead.
    EXPECT_EQ(corv::version_json_path(kData, "1.21.1"), kData / "shared/versions/1.21.1/1.21.1.json");
    EXPECT_EQ(corv::client_jar_path(kData, "1.21.1"), kData / "shared/versions/1.21.1/1.21.1.jar");
    EXPECT_EQ(*corv::asset_index_path(kData, "17"), kData / "shared/assets/indexes/17.json");

    const std::string bad_names[] = {"", ".", "..", "a/b", "..\\x", "a\tb", std::string("a\0b", 3), "\x1b[31m"};
    for (const auto& bad : bad_names) {
        auto checked = corv::check_plain_name("version id", bad);
        ASSERT_FALSE(checked) << bad;
        EXPECT_EQ(checked.error().message(), "invalid data: version id is not a plain file name: " + corv::debug_quoted(bad));
        auto index = corv::asset_index_path(kData, bad);
        ASSERT_FALSE(index) << bad;
        EXPECT_EQ(index.error().code(), "invalid_data");
    }
    // Only the exact names "." and ".." are special, so "..." and ".hidden" pass. The bytes of "é"
    // lie above the ASCII range and must not be taken for control characters.
    for (const char* good : {"1.21.1", "24w33a", "1.20.5-rc1", "...", ".hidden", "é"})
        EXPECT_TRUE(corv::check_plain_name("version id", good)) << good;

    // A builder handed an unchecked name stops the program instead of
    // building a path out of the data folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs the call in a child process, so the stop does not end this one, and
    // searches the child's error output for the text.
    EXPECT_DEATH((void)corv::version_json_path(kData, "../../x"), "version id used as a path without its check");
    EXPECT_DEATH((void)corv::client_jar_path(kData, ".."), "version id");
    EXPECT_DEATH((void)corv::log_config_path(kData, "a/b"), "log configuration id");
}

}  // namespace
