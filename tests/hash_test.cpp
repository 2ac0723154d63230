// SHA-1 of files and streamed bytes.
#include <gtest/gtest.h>

#include <string>

#include "core/digest/digest.hpp"
#include "core/fs/file_digest.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv {
namespace {

TEST(HashTest, KnownDigestsInLowercase) {
    test::TempDir dir;
    struct Case {
        std::string content;
        const char* sha1;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // Longer than the 8 KiB read buffer, not a multiple of it.
        {std::string(20000, 'a'), "7e7308ef97590bcb05f9543bee280fb91976e90c"},
    };
    for (const auto& c : cases) {
        auto path = dir / "f";
        test::write_file(path, c.content);
        auto r = sha1_file(path);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, sha1_hex(c.content));
        Sha1 streamed;
        for (std::size_t i = 0; i < c.content.size(); i += 7) streamed.update(std::string_view(c.content).substr(i, 7));
        EXPECT_EQ(streamed.finish_hex(), *r);
        EXPECT_EQ(*r, c.sha1);
    }
}

TEST(HashTest, FoldersAndMissingFilesAreIoErrorsNamingThePath) {
    test::TempDir dir;
    for (auto path : {dir.path(), dir / "missing"}) {
        auto r = sha1_file(path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
        EXPECT_EQ(r.error().path(), path);
    }
}

TEST(HashTest, TheAsyncFormGivesTheSameResult) {
    Runtime rt;
    test::TempDir dir;
    test::write_file(dir / "f", "abc");
    auto r = rt.block_on(sha1_file_async(dir / "f"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "a9993e364706816aba3e25717850c26c9cd0d89d");
    auto missing = rt.block_on(sha1_file_async(dir / "none"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().path(), dir / "none");
}

TEST(HashTest, DigestsCompareWithoutLetterCase) {
    EXPECT_TRUE(same_digest("A9993E364706816ABA3E25717850C26C9CD0D89D", "a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_FALSE(same_digest("a9993e36", "a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_FALSE(same_digest("b9993e364706816aba3e25717850c26c9cd0d89d", "a9993e364706816aba3e25717850c26c9cd0d89d"));
}

}  // namespace
}  // namespace corv
