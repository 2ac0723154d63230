/*
 * Checks what the program learns about its machine: the memory budget, free disk space and process
 * start times. The parsers get literal meminfo and stat text, so odd input needs no odd machine,
 * while the other tests use a real folder, a small tmpfs and a real zombie. Each test builds what
 * it needs and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/json/json.hpp"
#include "core/system/system.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

using corv::MemoryBudget;

namespace {

// The expected maximum is three quarters of the total at 8 and 16 GiB, the total less 2048 at 3
// and 4 GiB, 1024 at 2 GiB, and 16384 at 64 GiB or when the total comes out as 0.
TEST(SystemFacts, MemoryBudgetFromMeminfo) {
    struct Case {
        std::string meminfo;
        std::uint64_t total_mb;
        std::uint32_t max_mb;
    };
    // Meminfo counts in kB, so 16 GiB is written as 16777216.
    auto gib = [](std::uint64_t g) { return "MemTotal:       " + std::to_string(g * 1024 * 1024) + " kB\n"; };
    const Case cases[] = {
        {gib(16), 16384, 12288},
        {gib(8), 8192, 6144},
        {gib(4), 4096, 2048},
        {gib(3), 3072, 1024},
        {gib(2), 2048, 1024},
        {gib(64), 65536, 16384},
        {"MemTotal: 1023 kB\n", 0, 16384},
        {"MemFree: 100 kB\n", 0, 16384},
        {"MemTotal: lots kB\n", 0, 16384},
        {"MemTotal: +16777216 kB\r\nMemTotal: 1 kB\n", 16384, 12288},  // CRLF, only the first line counts
        {"Mem: 1\nMemTotal:\t16318440 kB\n", 15935, 11776},
    };
    for (const auto& c : cases) {
        auto budget = corv::memory_budget_from(corv::total_memory_bytes_from(c.meminfo));
        EXPECT_EQ(budget.totalMb, c.total_mb) << c.meminfo;
        EXPECT_EQ(budget.maxMb, c.max_mb) << c.meminfo;
    }
    EXPECT_EQ(corv::memory_budget_from(std::nullopt).maxMb, 16384u);
    EXPECT_EQ(corv::json::to_compact(MemoryBudget{15935, 11776}), R"({"totalMb":15935,"maxMb":11776})");
}

// The bounds are 1024 and the budget's maximum, not its total: 8192 is cut to 6144.
TEST(SystemFacts, ClampMemory) {
    MemoryBudget b{8192, 6144};
    EXPECT_EQ(corv::clamp_memory_mb(b, 512), 1024u);
    EXPECT_EQ(corv::clamp_memory_mb(b, 4096), 4096u);
    EXPECT_EQ(corv::clamp_memory_mb(b, 8192), 6144u);
}

TEST(SystemFacts, FreeSpaceMeasuresTheNearestExistingAncestor) {
    corv::test::TempDir dir;
    auto here = corv::free_space_mb(dir.path());
    ASSERT_TRUE(here.has_value());
    auto deep = corv::free_space_mb(dir / "a/b/c");
    ASSERT_TRUE(deep.has_value());
    // Other programs may write to the disk between the two measurements, hence the tolerance of 64
    // MB.
    EXPECT_NEAR(static_cast<double>(*deep), static_cast<double>(*here), 64.0);
    // The explicit length keeps the NUL in the path; a C call would stop there and measure /tmp
    // instead.
    EXPECT_FALSE(corv::free_space_bytes(std::string("/tmp/\0x", 7)).has_value());
}

TEST(SystemFacts, FreeSpaceOnASmallTmpfs) {
    corv::test::TempDir dir;
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
    auto mb = corv::free_space_mb(dir / "not/yet/there");
    // Unmounted before the assertions, since a failing one returns at once and would leave the
    // mount in the folder.
    umount(dir.path().c_str());
    ASSERT_TRUE(mb.has_value());
    EXPECT_EQ(*mb, 8u);
}

TEST(SystemFacts, ProcessStartTimeFromStatLines) {
    // The start time is field 22 of a stat line. After the command come the state (field 3) and 18
    // numbers (4 to 21), so 4242 is the one wanted.
    std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 99 100";
    struct Case {
        std::string line;
        std::optional<std::uint64_t> start;
    };
    const Case cases[] = {
        {"123 (java)" + tail, 4242},
        {"123 (we) ird (name)" + tail, 4242},
        {"123 (a) b (" + std::string(")") + tail, 4242},
        {"123 (java) Z 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242", std::nullopt},
        {"123 java S 1 2", std::nullopt},
        {"123 (java) S 1 2 3", std::nullopt},
        {"123 (java) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 +77 1", 77},
        {"123 (java) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -77 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(corv::process_start_time_from(c.line), c.start) << c.line;
}

// A zombie still has a stat line with a start time, so its state has to rule it out.
TEST(SystemFacts, ZombieHasNoStartTime) {
    corv::test::Child child = corv::test::Child::fork([] { return 0; });
    // Waits until the child has exited and stays a zombie (WNOWAIT leaves it unreaped).
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(corv::process_start_time(static_cast<std::uint32_t>(child.pid())).has_value());
}

}  // namespace
