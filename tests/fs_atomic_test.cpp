/*
 * Runs atomic file replacement, size-limited reading and JSON loading against real files in
 * temporary folders. The write tests look at the target afterwards and, except where a writer is
 * killed, at stray .part files too. The load tests reuse one path through several loads, so each
 * step starts from the files the step before left behind, and their order matters. A log capture
 * is created before the loads it observes, which lets a test count warnings across several of
 * them.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/fs/atomic.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

using corv::test::LogCapture;
using corv::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The zero default of n is what a load that falls back to defaults must return. The readable file
// in the tests carries 3, so the two outcomes cannot be confused.
struct Doc {
    std::string name;
    std::uint32_t n = 0;
};

// Walks the whole tree, because a write may create nested folders and leave its temporary file in
// the deepest one. Matching goes by the .part ending alone, whatever the file is called before it.
std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().native().ends_with(".part")) out.push_back(e.path());
    return out;
}

// Keeps only the permission bits, so the result compares directly with values such as 0600; the
// file type bits of st_mode would spoil that. The struct starts zeroed, so a path that cannot be
// examined does not yield garbage.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

// A specialization has to stand in a namespace that encloses the template, which is why the
// unnamed namespace closes before it and opens again after. It must also come before the first
// load of a Doc.
template <>
struct corv::json::Record<Doc> {
    static constexpr std::string_view name = "Doc";
    static constexpr auto fields = std::make_tuple(defaulted("name", &Doc::name), defaulted("n", &Doc::n));
};

namespace {

TEST(WriteAtomic, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
    TempDir dir;
    auto target = dir / "a/b/c/file.json";
    ASSERT_TRUE(corv::write_atomic(target, "{}", false).ok());
    EXPECT_EQ(corv::test::read_file(target), "{}");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(WriteAtomic, PrivateFilesAreOwnerOnlyFromTheFirstByte) {
    TempDir dir;
    auto target = dir / "secrets.bin";
    // A stale temporary file with open permissions must not leak them.
    corv::test::write_file(dir / "secrets.bin.part", "old");
    // Set explicitly because the umask may have narrowed the mode when the file was created.
    chmod((dir / "secrets.bin.part").c_str(), 0666);
    ASSERT_TRUE(corv::write_atomic(target, "secret", true).ok());
    // A rename carries the file's mode along, so a stale temporary file reused as it was would
    // arrive here as 0666.
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_TRUE(corv::write_atomic(dir / "plain.json", "x", false).ok());
    // Tests the read bits of group and others: 0644 & 0044 gives 0044, while 0600 gives 0. The
    // umask of the test run must leave at least one of the two bits, so 077 would fail here.
    EXPECT_NE(mode_of(dir / "plain.json") & 0044, 0u) << "ordinary files follow the umask";
}

TEST(WriteAtomic, FailureLeavesTheOldContent) {
    TempDir dir;
    auto target = dir / "config.json";
    ASSERT_TRUE(corv::write_atomic(target, "old", false).ok());
    // The rename fails when the target became a non-empty folder.
    fs::remove(target);
    // Possible only once the old file is gone, as a folder cannot be created over a file. The
    // target now holds x, and a regular file cannot be renamed onto it.
    fs::create_directories(target / "x");
    auto r = corv::write_atomic(target, "new", false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "io");
    // The error carries the path the caller asked for, not that of the temporary file. The next
    // check needs the failed write to delete that temporary file as well.
    EXPECT_EQ(r.error().path(), target);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    // A parent that is a file cannot be created.
    corv::test::write_file(dir / "plainfile", "x");
    auto nested = corv::write_atomic(dir / "plainfile/inner.json", "x", false);
    ASSERT_FALSE(nested.ok());
    // Here the error names the parent that blocks the write, plainfile, and not the requested
    // plainfile/inner.json.
    EXPECT_EQ(nested.error().path(), dir / "plainfile");
}

// A writer killed at any moment leaves the old file or the new one.
TEST(WriteAtomic, CrashMidWriteNeverTearsTheFile) {
    TempDir dir;
    auto target = dir / "data.json";
    // Both contents are 1,048,576 bytes long, so the size cannot reveal a torn file and only
    // comparing the whole content can. The length also keeps each write busy long enough for a
    // kill to land inside it.
    const std::string old_content(1 << 20, 'o');
    const std::string new_content(1 << 20, 'n');
    ASSERT_TRUE(corv::write_atomic(target, old_content, false).ok());
    for (int round = 0; round < 20; ++round) {
        corv::test::Child child = corv::test::Child::fork([&] {
            for (;;) {
                (void)corv::write_atomic(target, new_content, false);
                (void)corv::write_atomic(target, old_content, false);
            }
            return 0;
        });
        // Not a wait for a condition: the kill lands at a different point of a write each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
        child.signal(SIGKILL);
        // The child must be gone before the file is read; otherwise it could still be replacing
        // it, and the next round would start a second writer beside it.
        child.wait(std::chrono::seconds(60));
        std::string now = corv::test::read_file(target);
        // Stray .part files are not checked here, since a killed process gets no chance to delete
        // its own. The next round's writer has to cope with whatever was left.
        EXPECT_TRUE(now == old_content || now == new_content) << "torn file in round " << round;
    }
}

TEST(WriteAtomic, ConcurrentWritersOfOnePathNeverMix) {
    TempDir dir;
    auto target = dir / "shared.json";
    std::vector<std::thread> writers;
    for (char c : std::string("abcdefgh")) {
        // The letter is captured by value because the loop variable changes while the thread runs.
        // The target can be captured by reference, as every thread is joined before it goes out of
        // scope.
        writers.emplace_back([&, c] {
            std::string body(200000, c);
            // A failed assertion returns from this lambda only, so it ends one writer and the
            // other threads carry on.
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(corv::write_atomic(target, body, false).ok());
        });
    }
    for (auto& t : writers) t.join();
    std::string now = corv::test::read_file(target);
    ASSERT_EQ(now.size(), 200000u);
    // Each body repeats a single letter, so one character that differs from the first proves that
    // two writers mixed.
    EXPECT_EQ(now.find_first_not_of(now[0]), std::string::npos);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Up to the limit a file reads whole; past it, or when it is no regular
// file, the reader says what stands there instead of reading.
TEST(ReadFileIfExists, ReadsOnlyRegularFilesUpToTheLimit) {
    TempDir dir;
    // Growing an empty file sets its size without writing the content, so a file at the limit is
    // cheap to make; the added bytes read as zeros.
    auto sized = [&](const std::string& name, std::uint64_t size) {
        auto p = dir / name;
        corv::test::write_file(p, "");
        fs::resize_file(p, size);
        return p;
    };
    auto at_limit = corv::read_file_if_exists(sized("at-limit", corv::kMaxDataFileBytes));
    ASSERT_TRUE(at_limit.ok());
    EXPECT_EQ((*at_limit)->size(), corv::kMaxDataFileBytes);

    const auto over = sized("over", corv::kMaxDataFileBytes + 1);
    auto refused = corv::read_file_if_exists(over);
    ASSERT_FALSE(refused.ok());
    // 16 MiB is 16777216 bytes, and the file holds one more. The text spells the numbers out, so
    // changing the limit means changing it too.
    EXPECT_EQ(refused.error().message(),
              "invalid data: " + over.string() + " holds 16777217 bytes, more than the 16 MiB a data file may hold");

    const auto socket_path = dir / "socket";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address keeps its last byte as the terminator. sun_path is a short fixed array,
    // so the temporary folder's path has to fit in it, or the socket would be bound under a cut
    // name.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto socket = corv::read_file_if_exists(socket_path);
    ::close(fd);
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error().message(), "invalid data: " + socket_path.string() + " is a socket, not a data file");
}

TEST(LoadJsonOrDefault, MissingBrokenAndGoodFiles) {
    TempDir dir;
    auto path = dir / "accounts.json";
    LogCapture logs;
    auto missing = corv::load_json_or_default<Doc>(path);
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->writable.ok());
    // Loading must not create the file; defaults reach the disk only through a later save.
    EXPECT_FALSE(fs::exists(path));

    corv::test::write_file(path, "{");
    auto broken = corv::load_json_or_default<Doc>(path);
    ASSERT_TRUE(broken.ok());
    EXPECT_EQ(broken->value.n, 0u);
    // Saving is allowed because the unreadable content now lies under another name and cannot be
    // overwritten.
    EXPECT_TRUE(broken->writable.ok());
    EXPECT_EQ(corv::test::read_file(dir / "accounts.json.broken"), "{");
    auto warnings = logs.warnings();
    // The capture began before the first load, so a count of one also shows that the missing file
    // raised no warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "corv_core::config: " + path.string() +
                               " does not parse (EOF while parsing an object at line 1 column 1); moved to " +
                               path.string() + ".broken and starting from defaults");
    // The second load finds nothing and is silent.
    logs.clear();
    ASSERT_TRUE(corv::load_json_or_default<Doc>(path).ok());
    EXPECT_TRUE(logs.warnings().empty());

    corv::test::write_file(path, R"({"name":"x","n":3}  )" "\n");
    auto good = corv::load_json_or_default<Doc>(path);
    EXPECT_EQ(good->value.n, 3u);
    // The bytes come back exactly as stored, trailing spaces and newline included, and that
    // whitespace does not count as a second value.
    EXPECT_EQ(good->bytes, R"({"name":"x","n":3}  )" "\n");

    // Two values in one file count as unreadable; the earlier copy is kept
    // and the next one takes the next number.
    corv::test::write_file(path, R"({"n":1}{"n":2})");
    ASSERT_TRUE(corv::load_json_or_default<Doc>(path).ok());
    EXPECT_EQ(corv::test::read_file(dir / "accounts.json.broken"), "{");
    // The first copy has no number, so numbering starts at 2 and the next broken file takes 3.
    EXPECT_EQ(corv::test::read_file(dir / "accounts.json.broken.2"), R"({"n":1}{"n":2})");
    corv::test::write_file(path, "[");
    ASSERT_TRUE(corv::load_json_or_default<Doc>(path).ok());
    EXPECT_EQ(corv::test::read_file(dir / "accounts.json.broken.3"), "[");
}

TEST(LoadJsonOrDefault, BrokenFileThatCannotBeMovedStaysAndIsRetried) {
    TempDir dir;
    auto path = dir / "accounts.json";
    // Only null can start with n in JSON, and the second letter already differs, hence column 2 in
    // the warning.
    corv::test::write_file(path, "nope");
    // Every name a copy may take is in use, whatever stands there.
    fs::create_directories(dir / "accounts.json.broken/x");
    // With the unnumbered name taken above, 2 to 100 makes 100 names in use, the count the warning
    // reports.
    for (int n = 2; n <= corv::kMaxBrokenCopies; ++n)
        corv::test::write_file(dir / ("accounts.json.broken." + std::to_string(n)), "older");
    LogCapture logs;
    auto loaded = corv::load_json_or_default<Doc>(path);
    ASSERT_TRUE(loaded.ok());
    auto warnings = logs.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "corv_core::config: " + path.string() +
                               " does not parse (expected ident at line 1 column 2) and could not be moved aside (100 "
                               "copies set aside already, from accounts.json.broken to accounts.json.broken.100); "
                               "starting from defaults, without saving over it");
    // The load succeeds with defaults but marks the path as not writable, so a caller can tell
    // that saving would destroy the content still there.
    ASSERT_FALSE(loaded->writable.ok());
    EXPECT_EQ(loaded->writable.error().path(), path);
    EXPECT_EQ(corv::test::read_file(path), "nope");

    // Once a name is free again, the next load moves it there.
    fs::remove(dir / "accounts.json.broken.57");
    auto retried = corv::load_json_or_default<Doc>(path);
    ASSERT_TRUE(retried.ok());
    EXPECT_TRUE(retried->writable.ok());
    // The search fills the gap at 57 and does not just continue after the highest number.
    EXPECT_EQ(corv::test::read_file(dir / "accounts.json.broken.57"), "nope");
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
