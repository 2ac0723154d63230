// The end of one download attempt, against real files: what is put in place,
// what may be retried, and what frees a batch's slot at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/digest/digest.hpp"
#include "core/net/download.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

ResponseHead head(std::uint16_t status, Headers headers = {}) { return ResponseHead{status, std::move(headers), "u"}; }

TEST(TempFileSinkTest, AnAttemptEndsInPlaceRetriedOrFailed) {
    const std::string body = "the body of the file";
    enum class Then { InPlace, Retry, Fail };
    struct Case {
        const char* name;
        bool written;  // the body reached the temporary file
        TransferEnd end;
        bool received;  // frees its slot when the transfer ends
        std::string sha1;
        Then then;
        CoreError::Kind kind = CoreError::Kind::Cancelled;
        std::optional<std::chrono::seconds> retry_after = std::nullopt;
    };
    const std::string right = sha1_hex(body), wrong = sha1_hex("other");
    const std::vector<Case> cases{
        {"received and right", true, head(200), true, right, Then::InPlace},
        {"received, another digest", true, head(200), true, wrong, Then::Fail, CoreError::Kind::Integrity},
        {"dropped by a cancel", true, std::nullopt, false, right, Then::Fail, CoreError::Kind::Cancelled},
        {"dropped before any body", false, std::nullopt, false, right, Then::Fail, CoreError::Kind::Cancelled},
        {"broken off", true, Result<ResponseHead>(CoreError::network(NetError{56, "reset"})), false, right, Then::Retry,
         CoreError::Kind::Network},
        {"past its cap", true, Result<ResponseHead>(body_too_large("u", 4)), false, right, Then::Fail,
         CoreError::Kind::Network},
        {"busy, with a wait", false, head(503, {{"Retry-After", "7"}}), false, right, Then::Retry,
         CoreError::Kind::HttpStatus, std::chrono::seconds(7)},
        {"too many requests", false, head(429), false, right, Then::Retry, CoreError::Kind::HttpStatus},
        {"not found", false, head(404), false, right, Then::Fail, CoreError::Kind::HttpStatus},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        DownloadJob job{"u", dir / "f.jar", c.sha1, body.size(), dir.path()};
        TempFileSink file(job.path, false);
        if (c.written) {
            ASSERT_TRUE(file.open()) << c.name;
            ASSERT_TRUE(file.on_data(body.data(), body.size())) << c.name;
        }
        EXPECT_EQ(received_in_full(c.end), c.received) << c.name;
        auto result = file.settle(job, c.end);

        EXPECT_EQ(result.ok(), c.then == Then::InPlace) << c.name;
        EXPECT_EQ(fs::exists(job.path), c.then == Then::InPlace) << c.name;
        EXPECT_TRUE(test::part_files(dir.path()).empty()) << c.name;
        if (c.then == Then::InPlace) {
            EXPECT_EQ(test::read_file(job.path), body) << c.name;
        }
        if (!result.ok()) {
            const auto& failure = result.error();
            EXPECT_EQ(failure.kind == AttemptFailure::Kind::Retryable, c.then == Then::Retry) << c.name;
            EXPECT_EQ(failure.error.kind(), c.kind) << c.name;
            EXPECT_EQ(failure.retry_after, c.retry_after) << c.name;
        }
        // A batch frees the slot of an attempt received in full before it is
        // validated: such an attempt must never turn out to need another.
        if (c.received) {
            EXPECT_NE(c.then, Then::Retry) << c.name;
        }
    }
}

}  // namespace
}  // namespace corv
