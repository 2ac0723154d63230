/*
 * Compiles a small Java program and links a cut-down runtime for it, then gives tests what they
 * need to start it as a game. The first call to fake_game() runs the tools and later calls in the
 * process reuse the result. The version text and the launch profile draw on that result, so asking
 * for either may start the build.
 */
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_game.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8"};

// Failure is a non-fatal EXPECT, so the caller goes on and decides by the result. A tool killed at
// the deadline has no exit code and fails too.
bool run_step(const std::string& program, const std::vector<std::string>& args) {
    auto done = run_child(program, args, kEnv, std::chrono::seconds(240));
    EXPECT_EQ(done.code, 0) << program << " failed: " << done.out << done.err;
    return done.code == 0;
}

FakeGame build() {
    const fs::path root = corv::test::binary_dir() / "tests" / "fake-game";
    fs::create_directories(root);
    FakeGame game{root / "fake-game.jar", root / "java"};
    // Another test may be building it right now.
    int lock = ::open((root / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    const fs::path source = corv::test::test_data() / "fake-game" / "FakeGame.java";
    std::error_code ec;
    const bool jar_fresh = fs::exists(game.jar) && fs::last_write_time(game.jar, ec) >= fs::last_write_time(source, ec);
    if (!jar_fresh) {
        const fs::path classes = root / "classes";
        // javac leaves old class files in place, so classes dropped from the source would still be
        // packed into the jar.
        fs::remove_all(classes);
        if (run_step("/usr/bin/javac", {"--release", "17", "-d", classes.string(), source.string()}) &&
            run_step("/usr/bin/jar", {"--create", "--file", (root / "fake-game.jar.part").string(), "-C",
                                      classes.string(), "."}))
            fs::rename(root / "fake-game.jar.part", game.jar);
    }
    if (!fs::exists(game.java_root / "runtime" / "bin" / "java")) {
        // Also clears a runtime.part left by an interrupted run, since jlink refuses an output
        // folder that already exists.
        fs::remove_all(game.java_root);
        fs::create_directories(game.java_root);
        run_step("/usr/bin/jlink", {"--add-modules", "java.base", "--no-header-files", "--no-man-pages",
                                    "--strip-debug", "--output", (game.java_root / "runtime.part").string()});
        // The error code keeps a failed jlink, already reported by run_step, from throwing here as
        // well.
        fs::rename(game.java_root / "runtime.part", game.java_root / "runtime", ec);
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return game;
}

// The asset index size, 14, is the byte length of kFakeGameAssetIndex, so changing that text means
// changing size and sha1 here.
constexpr std::string_view kVersion = R"({
  "id": "fake-1", "type": "release", "mainClass": "MAIN", "assets": "1",
  "assetIndex": {"id": "1", "sha1": "62ea787c1f800c091b98678b050453a5ae59d7bc", "size": 14, "totalSize": 1, "url": "http://127.0.0.1/1.json"},
  "downloads": {"client": {"sha1": "bb", "size": 1, "url": "http://127.0.0.1/client.jar"}},
  "javaVersion": {"component": "runtime", "majorVersion": 17}, "libraries": [],
  "arguments": {
    "jvm": ["-Xss1M", "-cp", "${classpath}"],
    "game": ["--username", "${auth_player_name}", "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}",
             "--userType", "${user_type}", "--gameDir", "${game_directory}"]
  }
})";

}  // namespace

const FakeGame& fake_game() {
    static const FakeGame game = build();
    return game;
}

fs::path link_fake_java(const fs::path& data_root) {
    const fs::path link = data_root / "shared" / "java";
    fs::create_directories(link.parent_path());
    // remove_all does not follow symbolic links, so an earlier link goes while the shared runtime
    // it points at stays.
    fs::remove_all(link);
    fs::create_directory_symlink(fake_game().java_root, link);
    return link / "runtime" / "bin" / "java";
}

std::string fake_game_version_text(std::string_view id) {
    std::string text(kVersion);
    text.replace(text.find("MAIN"), 4, fake_game().main_class);
    // Only the first match is replaced, which is the value of the "id" field.
    text.replace(text.find("fake-1"), 6, id);
    return text;
}

install::LaunchProfile fake_game_profile(const fs::path& java) {
    auto version = json::from_text<install::VersionJson>(fake_game_version_text("fake-1"));
    EXPECT_TRUE(version) << version.error().message();
    install::LaunchProfile profile;
    if (version) profile.version = std::move(*version);
    profile.client_jar = fake_game().jar;
    profile.java = java;
    return profile;
}

void set_fake_game(const fs::path& instance_dir, const std::string& properties) {
    write_file(instance_dir / "fake-game.properties", properties);
}

}  // namespace corv::test
