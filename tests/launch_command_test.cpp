// The game's command line built from a launch profile: placeholders filled in
// one pass, the launcher's own arguments, the join of the mode's server, the
// classpath rule, and the access token kept out of every text but the
// argument that carries it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/launch/command.hpp"
#include "core/paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::launch {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A modern version: templated JVM and game arguments, a quick-play entry,
// a rule on the OS and on a feature the launcher never turns on.
constexpr std::string_view kModern = R"({
  "id": "1.21.1", "type": "release", "mainClass": "net.minecraft.client.main.Main",
  "assets": "17", "assetIndex": {"id": "17", "sha1": "aa", "size": 1, "totalSize": 1, "url": "http://x/17.json"},
  "downloads": {"client": {"sha1": "bb", "size": 1, "url": "http://x/client.jar"}},
  "javaVersion": {"component": "java-runtime-delta", "majorVersion": 21}, "libraries": [],
  "logging": {"client": {"argument": "-Dlog4j.configurationFile=${path}", "type": "log4j2-xml",
              "file": {"id": "client-1.12.xml", "sha1": "cc", "size": 1, "url": "http://x/c.xml"}}},
  "arguments": {
    "jvm": [
      {"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
      {"rules": [{"action": "allow", "os": {"name": "linux"}}], "value": "-Dlinux.only=${natives_directory}"},
      "-Djava.library.path=${natives_directory}", "-cp", "${classpath}"
    ],
    "game": [
      "--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir", "${game_directory}",
      "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}", "--uuid", "${auth_uuid}",
      "--accessToken", "${auth_access_token}", "--clientId", "${clientid}", "--xuid", "${auth_xuid}",
      "--userType", "${user_type}", "--versionType", "${version_type}",
      "--launcher", "${launcher_name}/${launcher_version}", "--libs", "${library_directory}${classpath_separator}",
      "--unknown", "${not_a_placeholder}",
      {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}],
       "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]},
      {"rules": [{"action": "allow", "features": {"is_quick_play_multiplayer": true}}],
       "value": ["--quickPlayMultiplayer", "${quickPlayMultiplayer}"]}
    ]
  }
})";

// An older version without the quick-play feature.
constexpr std::string_view kOld = R"({
  "id": "1.19.2", "type": "release", "mainClass": "net.minecraft.client.main.Main", "assets": "1.19",
  "assetIndex": {"id": "1.19", "sha1": "aa", "size": 1, "totalSize": 1, "url": "http://x/1.19.json"},
  "downloads": {"client": {"sha1": "bb", "size": 1, "url": "http://x/client.jar"}},
  "javaVersion": {"component": "java-runtime-gamma", "majorVersion": 17}, "libraries": [],
  "arguments": {"jvm": ["-cp", "${classpath}"], "game": ["--username", "${auth_player_name}"]}
})";

// No other text in these fixtures contains this string, so a search for it finds just the places
// where the token was put.
constexpr std::string_view kToken = "eyJhbGciOiJIUzI1NiJ9.secret-game-token.sig";

// Builds the profile from path joins alone, without creating a file. For version 1.21.1 the client
// jar becomes `shared/versions/1.21.1/1.21.1.jar` under `data`.
install::LaunchProfile profile_of(std::string_view version_text, const fs::path& data) {
    auto version = json::from_text<install::VersionJson>(version_text);
    EXPECT_TRUE(version) << version.error().message();
    install::LaunchProfile p;
    p.version = std::move(*version);
    p.client_jar = data / "shared/versions" / p.version.id / (p.version.id + ".jar");
    p.java = data / "shared/java/runtime/bin/java";
    // Two libraries are enough to show the separator and the order; the client jar is kept apart
    // and is expected after them on the command line.
    p.classpath = {data / "shared/libraries/a/a.jar", data / "shared/libraries/b/b.jar"};
    // Set only when the version describes its logging, so the profile made from `kOld` has no log
    // file and its command gets no log argument.
    if (p.version.logging) p.log_config = data / "shared/versions/log-configs/client-1.12.xml";
    return p;
}

// The identifier is given in upper case with dashes, while the game expects it in lower case
// without them, so the `--uuid` check also covers the conversion.
accounts::Account account(AccountKind kind, std::string name) {
    return {kind, std::move(name), *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8")};
}

struct Built {
    LaunchCommand command;
    // Returns a copy on each call. Iterators must come from one stored copy, because `begin` and
    // `end` of two calls would belong to different vectors.
    std::vector<std::string> args() const { return command.arguments; }
    // Gives the argument that follows the first match of `flag`. A missing flag, or one at the
    // very end, yields "<absent>", so a failed check prints that word instead of reading past the
    // list.
    std::string after(std::string_view flag) const {
        auto it = std::find(command.arguments.begin(), command.arguments.end(), flag);
        return it == command.arguments.end() || it + 1 == command.arguments.end() ? "<absent>" : *(it + 1);
    }
    bool has(std::string_view arg) const {
        return std::find(command.arguments.begin(), command.arguments.end(), arg) != command.arguments.end();
    }
};

// Runs the builder with fixed launcher name, version and 3072 MB of memory, and expects success.
// Tests for a refusal call `build_launch_command` themselves.
Built build(const fs::path& data, std::string_view version_text, const LaunchAuth& auth,
            std::optional<ServerTarget> server, install::LaunchProfile* override_profile = nullptr) {
    install::LaunchProfile profile = override_profile ? *override_profile : profile_of(version_text, data);
    HostPlatform platform;
    auto command = build_launch_command(LaunchOptions{data / "instances/alpha", std::move(server), profile, data, auth,
                                                      platform, "CorvLauncher", "0.1.16", 3072});
    EXPECT_TRUE(command) << command.error().message();
    // On failure the expectation above has already been recorded, and an empty command is returned
    // so that the error is not dereferenced.
    return Built{command ? std::move(*command) : LaunchCommand{}};
}

TEST(LaunchCommandTest, SubstitutesInOnePassAndLeavesUnknownNames) {
    // The value of `a` is itself a placeholder that has a value, so a second pass would turn
    // `${a}` into `B` and show up at once.
    const Placeholders values{{"a", "${b}"}, {"b", "B"}, {"auth_access_token", std::string(kToken)}};
    // An opening that leads to no known name stays as text and the scan goes on behind it. So
    // `${unknown${b}}` keeps its first part, fills the inner `${b}` and gives `${unknownB}`; in
    // `$${b}}` the first `$` and the last brace are plain text.
    struct Case {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"plain", "plain"},
        {"${a}", "${b}"},  // a value is never expanded again
        {"x${b}y${b}z", "xByBz"},
        {"${unknown}", "${unknown}"},
        {"${unknown${b}}", "${unknownB}"},
        {"${b", "${b"},
        {"$${b}}", "$B}"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute_placeholders(c.text, values), c.expected) << c.text;
}

TEST(LaunchCommandTest, FillsEveryPlaceholderAndAddsTheLauncherArguments) {
    TempDir tmp;
    const fs::path data = tmp.path();
    auto auth = online_auth(account(AccountKind::Microsoft, "Steve"), std::string(kToken));
    Built b = build(data, kModern, auth, std::nullopt);

    const auto args = b.args();
    // Stops the test before the fixed indexes below are used on a list that is too short.
    ASSERT_GE(args.size(), 5u);
    EXPECT_EQ(args[0], "-Xmx3072M");
    EXPECT_EQ(args[1], "-Dfile.encoding=UTF-8");
    EXPECT_EQ(args[2], "-Dstdout.encoding=UTF-8");
    EXPECT_EQ(args[3], "-Dstderr.encoding=UTF-8");
    // The fifth place belongs to the version's first JVM argument that passes its rules: the macOS
    // entry before it is dropped and the Linux one kept, so this expects a Linux host. With a
    // server to join, the launcher's own property takes this place instead.
    EXPECT_EQ(args[4], "-Dlinux.only=" + (data / "instances/alpha/natives").string());
    // The temporary folder starts without this directory, so building the command is what creates
    // it.
    EXPECT_TRUE(fs::is_directory(data / "instances/alpha/natives"));
    EXPECT_FALSE(b.has("-XstartOnFirstThread"));
    const std::string lib = (data / "shared/libraries").string();
    // Libraries keep the order of the profile and the client jar comes last, all joined by the
    // colon that `${classpath_separator}` also gives.
    EXPECT_EQ(b.after("-cp"), lib + "/a/a.jar:" + lib + "/b/b.jar:" + (data / "shared/versions/1.21.1/1.21.1.jar").string());
    EXPECT_TRUE(b.has("-Dlog4j.configurationFile=" + (data / "shared/versions/log-configs/client-1.12.xml").string()));

    // The logging argument comes after the JVM arguments, the main class after it.
    auto main = std::find(args.begin(), args.end(), "net.minecraft.client.main.Main");
    ASSERT_NE(main, args.end());
    // `rfind` with position 0 can match only at the start, so this is a prefix test on the
    // argument directly before the main class.
    EXPECT_EQ((main - 1)->rfind("-Dlog4j.configurationFile=", 0), 0u);

    // The client id and xuid are "0" for an online account too; what sets it apart from an offline
    // one is the token and the user type `msa`. An unknown placeholder reaches the game unchanged.
    struct Expect {
        std::string_view flag, value;
    } expected[] = {
        {"--username", "Steve"},
        {"--version", "1.21.1"},
        {"--assetIndex", "17"},
        {"--uuid", "67e5504410b1426f9247bb680e5fe0c8"},
        {"--accessToken", kToken},
        {"--clientId", "0"},
        {"--xuid", "0"},
        {"--userType", "msa"},
        {"--versionType", "release"},
        {"--launcher", "CorvLauncher/0.1.16"},
        {"--unknown", "${not_a_placeholder}"},
    };
    for (const auto& e : expected) EXPECT_EQ(b.after(e.flag), e.value) << e.flag;
    EXPECT_EQ(b.after("--gameDir"), (data / "instances/alpha").string());
    EXPECT_EQ(b.after("--assetsDir"), (data / "shared/assets").string());
    // Two placeholders stand side by side in the template, and both are filled with nothing
    // between them.
    EXPECT_EQ(b.after("--libs"), lib + ":");
    EXPECT_FALSE(b.has("--width"));  // the custom resolution is never asked for
    EXPECT_FALSE(b.has("--quickPlayMultiplayer"));
    EXPECT_FALSE(b.has("--server"));
    for (const auto& a : args) EXPECT_EQ(a.rfind("-Dcorv.server", 0), std::string::npos) << a;

    EXPECT_EQ(b.command.program, data / "shared/java/runtime/bin/java");
    EXPECT_EQ(b.command.working_dir, data / "instances/alpha");
    // The token travels beside the arguments as well, so that code handling the command knows
    // which text to hide.
    EXPECT_EQ(b.command.secret, kToken);
}

TEST(LaunchCommandTest, AnOfflineAccountCarriesNoSecret) {
    TempDir tmp;
    Built b = build(tmp.path(), kModern, offline_auth(account(AccountKind::Offline, "Alex")), std::nullopt);
    // The flag still needs a value, so "0" is passed. It is not a secret, and `secret` stays empty
    // rather than "0", which would make redaction blank out every zero in a text.
    EXPECT_EQ(b.after("--accessToken"), "0");
    EXPECT_EQ(b.after("--userType"), "legacy");
    EXPECT_EQ(b.after("--xuid"), "0");
    EXPECT_EQ(b.after("--clientId"), "0");
    EXPECT_TRUE(b.command.secret.empty());
}

TEST(LaunchCommandTest, AValueHoldingAPlaceholderIsNotExpandedAgain) {
    // A player name or a data folder spelling "${auth_access_token}" must not
    // pull the token into another argument.
    TempDir tmp;
    // The folder name holds the placeholder literally, and it ends up in many arguments: the game
    // directory, the assets, the natives and the classpath.
    const fs::path data = tmp.path() / "${auth_access_token}";
    auto auth = online_auth(account(AccountKind::Microsoft, "${auth_access_token}"), std::string(kToken));
    Built b = build(data, kModern, auth, std::nullopt);
    EXPECT_EQ(b.after("--username"), "${auth_access_token}");
    EXPECT_EQ(b.after("--gameDir"), (data / "instances/alpha").string());
    int carriers = 0;
    // Adds one for each argument that contains the token anywhere, so a token inside a longer path
    // would count too. The single carrier is the value of `--accessToken`.
    for (const auto& a : b.args()) carriers += a.find(kToken) != std::string::npos;
    EXPECT_EQ(carriers, 1);
}

TEST(LaunchCommandTest, JoinsTheServerByQuickPlayOrByTheOldFlags) {
    TempDir tmp;
    auto auth = offline_auth(account(AccountKind::Offline, "Alex"));
    const ServerTarget server{"play.corvath.net", 25570};

    Built modern = build(tmp.path(), kModern, auth, server);
    // The property follows the heap size and the three encoding settings, at index 4, and moves
    // the version's own JVM arguments back by one.
    EXPECT_EQ(modern.args()[4], "-Dcorv.server=play.corvath.net:25570");
    // Giving a server turns on the quick-play feature, so the rule in the version's arguments
    // passes and host and port arrive as one value. The old flags must then be absent, or the
    // server would be given twice.
    EXPECT_EQ(modern.after("--quickPlayMultiplayer"), "play.corvath.net:25570");
    EXPECT_FALSE(modern.has("--server"));
    EXPECT_FALSE(modern.has("--port"));

    Built old = build(tmp.path(), kOld, auth, server);
    auto args = old.args();
    ASSERT_GE(args.size(), 4u);
    // `kOld` has no quick-play entry, so the server is added at the very end, after the game's own
    // arguments, with host and port as separate values.
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
              (std::vector<std::string>{"--server", "play.corvath.net", "--port", "25570"}));
    // No logging configuration in that version: no logging argument.
    for (const auto& a : args) EXPECT_EQ(a.find("log4j"), std::string::npos) << a;
}

TEST(LaunchCommandTest, RefusesAClasspathEntryHoldingTheSeparator) {
    TempDir tmp;
    // Java would split this folder at the colon and look for two paths, neither of which exists as
    // meant, so the build has to fail instead.
    const fs::path data = tmp.path() / "a:b";
    auto auth = online_auth(account(AccountKind::Microsoft, "Steve"), std::string(kToken));
    auto profile = profile_of(kModern, data);
    HostPlatform platform;
    auto command = build_launch_command(
        LaunchOptions{data / "instances/alpha", std::nullopt, profile, data, auth, platform, "CorvLauncher", "0.1.16", 2048});
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().code(), "launch");
    // Names the first entry that holds the separator, here `a.jar`, although both libraries and
    // the client jar lie under the same folder.
    EXPECT_EQ(command.error().message(),
              "launch error: the launcher folder contains ':', which Java's classpath cannot hold: " +
                  (data / "shared/libraries/a/a.jar").string());
    EXPECT_EQ(command.error().message().find(kToken), std::string::npos);
    // The natives folder is made before the classpath is checked, so a refused launch still leaves
    // it on disk.
    EXPECT_TRUE(fs::is_directory(data / "instances/alpha/natives"));
}

TEST(LaunchCommandTest, WarnsAboutANonAsciiDataFolderOnly) {
    // The third folder has a byte that is not UTF-8 and gives no warning, so the check is not
    // simply for bytes above 127.
    struct Case {
        std::string folder;
        bool warns;
    } cases[] = {{"/home/joueur/CorvLauncher", false}, {"/home/joëlle/CorvLauncher", true}, {"/home/\xff/x", false}};
    for (const auto& c : cases) {
        // Made anew for each case, so a warning from one folder is not counted for the next.
        test::LogCapture log;
        LaunchCommand command{"/j", {"-Xmx1M"}, "/w", {}};
        const LaunchCommand& same = check_ascii_path(command, c.folder);
        // Compares addresses: the check hands back the very command it was given, so it can be put
        // around a command without copying it.
        EXPECT_EQ(&same, &command);
        EXPECT_EQ(log.of_target("corv_core::launch::ansi_path").size(), c.warns ? 1u : 0u) << c.folder;
    }
}

TEST(LaunchCommandTest, RedactsEveryOccurrenceOfTheSecret) {
    const std::string token(kToken);
    // Both occurrences must go, since replacing only the first would leave the token readable
    // later in the same text.
    EXPECT_EQ(redact_secret("a " + token + " b " + token, token), "a [hidden] b [hidden]");
    EXPECT_EQ(redact_secret("nothing here", token), "nothing here");
    // An empty secret, as an offline account has, must leave the text alone. A plain search for an
    // empty string matches at every position, so it needs its own case.
    EXPECT_EQ(redact_secret("0 stays 0", ""), "0 stays 0");
}

}  // namespace
}  // namespace corv::launch
