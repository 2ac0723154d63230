// Verified downloads with retries, and download batches, against a loopback
// server and real files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/digest/digest.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/temp_name.hpp"
#include "core/net/batch.hpp"
#include "core/net/download.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"
#include "core/test_seams.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv {
namespace {

using corv::test::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;



using corv::test::random_bytes;

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Records the waits between attempts instead of sleeping them; with `block`
// it waits for real, long enough that only cancelling ends the wait.
struct Recorder {
    std::mutex mu;
    std::vector<std::chrono::milliseconds> delays;
    std::atomic<int> entered{0};
    std::atomic<bool> block{false};
    std::vector<std::chrono::milliseconds> seen() {
        std::lock_guard l(mu);
        return delays;
    }
};

Task<void> recorded_sleep(std::shared_ptr<Recorder> rec, std::chrono::milliseconds delay) {
    {
        std::lock_guard l(rec->mu);
        rec->delays.push_back(delay);
    }
    ++rec->entered;
    if (rec->block) co_await sleep_for(1h);
}

struct DownloadTest : ::testing::Test {
    Runtime rt;  // first in, last out: it outlives the client's transfers
    FakeServer server;
    test::TempDir dir;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    // A silence only the stall tests wait out, each with its own shorter one:
    // on a loaded machine a healthy loopback transfer may pause for seconds.
    Downloader d = make_downloader(30s);

    Downloader make_downloader(std::chrono::milliseconds read_timeout) {
        ClientOptions options;
        options.read_timeout = read_timeout;
        auto dl = *http_client(options);
        dl.sleep = [r = rec](std::chrono::milliseconds x) { return recorded_sleep(r, x); };
        return dl;
    }
    DownloadJob job(const std::string& target, const std::string& rel, std::optional<std::string> sha1 = {},
                    std::optional<std::uint64_t> size = {}) {
        return DownloadJob{server.url(target), dir / rel, std::move(sha1), size, dir.path()};
    }
    Result<bool> fetch(DownloadJob j) { return rt.block_on(download_with_retries(d, std::move(j))); }

    // Every regular file under the folder, relative, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir.path()).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> part_files() const {
        std::vector<std::string> out;
        for (auto& f : files()) {
            if (f.ends_with(".part")) out.push_back(f);
        }
        return out;
    }

    // Two batches of `first` and `second` downloads ("/b0/<i>", "/b1/<i>")
    // sharing one limit of eight transfers, every answer held until its gate
    // opens; returned once eight requests are in flight.
    struct HeldBatches {
        std::map<std::string, std::shared_ptr<test::Gate>> gates;
        std::vector<std::future<Result<Fetched>>> batches;
        // A test that stopped early lets the batches end before it waits
        // for them.
        HeldBatches() = default;
        HeldBatches(HeldBatches&&) = default;
        ~HeldBatches() {
            for (auto& [target, gate] : gates) gate->open();
        }
    };
    HeldBatches hold_two_batches(int first, int second) {
        d.transfers = std::make_shared<AsyncSemaphore>(kDownloadsInFlight);
        HeldBatches held;
        for (int b = 0; b < 2; ++b) {
            std::vector<DownloadJob> jobs;
            for (int i = 0; i < (b == 0 ? first : second); ++i) {
                auto body = random_bytes(400 + 13 * i + b, 900 + 40 * b + i);
                const std::string target = fmt::format("/b{}/{}", b, i);
                Reply reply = Reply::ok(body);
                reply.hold = held.gates[target] = std::make_shared<test::Gate>();
                server.on("GET", target, reply);
                jobs.push_back(job(target, fmt::format("b{}/{}", b, i), sha1_hex(body), body.size()));
            }
            held.batches.push_back(std::async(std::launch::async, [this, jobs = std::move(jobs)] {
                return rt.block_on(download_all(d, jobs, {}));
            }));
        }
        EXPECT_TRUE(server.wait_for_requests(8));
        EXPECT_TRUE(test::eventually([&] { return server.in_flight() == 8; }));
        return held;
    }
    // Opens every gate and sees both batches end whole, never past the limit.
    void release(HeldBatches& held) {
        for (auto& [target, gate] : held.gates) gate->open();
        for (auto& batch : held.batches) {
            ASSERT_EQ(batch.wait_for(test::kHangGuard), std::future_status::ready);
            auto r = batch.get();
            ASSERT_TRUE(r.ok()) << r.error().message();
        }
        EXPECT_EQ(server.peak_in_flight(), 8u);
        EXPECT_EQ(d.transfers->available(), kDownloadsInFlight);
    }
};

TEST_F(DownloadTest, ABodyIsVerifiedAndPutInPlaceInAFreshFolder) {
    auto body = random_bytes(300000, 1);
    server.on("GET", "/lib.jar", Reply::ok(body));
    auto r = fetch(job("/lib.jar", "libraries/a/b/lib.jar", sha1_hex(body), body.size()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(test::read_file(dir / "libraries/a/b/lib.jar"), body);
    EXPECT_EQ(files(), std::vector<std::string>{"libraries/a/b/lib.jar"});
}

TEST_F(DownloadTest, TheFileAlreadyThereIsJudgedByDigestOrSize) {
    auto body = random_bytes(1000, 2);
    auto other = random_bytes(1000, 3);  // same length, other content
    struct Case {
        const char* name;
        std::optional<std::string> existing;
        std::optional<std::string> sha1;
        std::optional<std::uint64_t> size;
        bool downloaded;
    } cases[] = {
        {"right digest in capitals", body, upper(sha1_hex(body)), body.size(), false},
        {"right digest, no size", body, sha1_hex(body), std::nullopt, false},
        {"wrong content", other, sha1_hex(body), body.size(), true},
        {"size differs", body + "x", sha1_hex(body), body.size(), true},
        {"no digest, no size, not empty", other, std::nullopt, std::nullopt, false},
        {"no digest, no size, empty", std::string(), std::nullopt, std::nullopt, true},
        {"no digest, size matches", other, std::nullopt, body.size(), false},
        {"no digest, size differs", body + "x", std::nullopt, body.size(), true},
        {"nothing there", std::nullopt, sha1_hex(body), body.size(), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string target = "/f" + std::to_string(n);
        std::string rel = "files/f" + std::to_string(n++);
        server.on("GET", target, Reply::ok(body));
        if (c.existing) test::write_file(dir / rel, *c.existing);
        auto r = fetch(job(target, rel, c.sha1, c.size));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(*r, c.downloaded) << c.name;
        EXPECT_EQ(server.count(target), c.downloaded ? 1u : 0u) << c.name;
        EXPECT_EQ(test::read_file(dir / rel), c.downloaded ? body : *c.existing) << c.name;
    }
    EXPECT_TRUE(part_files().empty());
}

TEST_F(DownloadTest, ServerErrorsAreRetriedThreeTimesWithGrowingWaits) {
    test::LogCapture logs;
    server.on("GET", "/busy", Reply::status_code(503, "try later"));
    auto r = fetch(job("/busy", "busy.bin"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::HttpStatus);
    EXPECT_EQ(r.error().status(), 503);
    EXPECT_EQ(r.error().url(), server.url("/busy"));
    EXPECT_EQ(server.count("/busy"), 3u);
    EXPECT_EQ(rec->seen(), (std::vector<std::chrono::milliseconds>{300ms, 600ms}));
    auto warnings = logs.matching("download attempt failed");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("attempt=1"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("delay=300ms"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("error=HTTP 503 for " + server.url("/busy")), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("attempt=2"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[1].find("delay=600ms"), std::string::npos) << warnings[1];
    EXPECT_TRUE(files().empty());  // no error page written anywhere
}

TEST_F(DownloadTest, RetryAfterIsHonouredUpToItsCap) {
    struct Case {
        const char* retry_after;
        std::chrono::milliseconds delay;
    } cases[] = {
        {"120", 30s}, {"5", 5s}, {"0", 0ms}, {"+7", 7s}, {" 3\t", 3s},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 300ms},  // date form: the default wait
        {"-1", 300ms}, {"99999999999999999999999", 300ms},
    };
    auto body = random_bytes(100, 4);
    int n = 0;
    for (const auto& c : cases) {
        std::string target = "/limited" + std::to_string(n++);
        server.on_sequence("GET", target,
                           {Reply::status_code(429).header("Retry-After", c.retry_after), Reply::ok(body)});
        {
            std::lock_guard l(rec->mu);
            rec->delays.clear();
        }
        auto r = fetch(job(target, target.substr(1), sha1_hex(body)));
        ASSERT_TRUE(r.ok()) << c.retry_after << ": " << r.error().message();
        EXPECT_EQ(rec->seen(), std::vector<std::chrono::milliseconds>{c.delay}) << c.retry_after;
    }
}

TEST(RetryAfterTest, OnlyAPlainCountOfSecondsIsRead) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {{{"Retry-After", "12"}}, 12},
        {{{"retry-after", "+0"}}, 0},
        {{{"Retry-After", "  4  "}}, 4},
        {{{"Retry-After", "7"}, {"Retry-After", "9"}}, 7},  // the first one counts
        {{}, std::nullopt},
        {{{"Retry-After", ""}}, std::nullopt},
        {{{"Retry-After", "+"}}, std::nullopt},
        {{{"Retry-After", "1.5"}}, std::nullopt},
        {{{"Retry-After", "12s"}}, std::nullopt},
        {{{"Retry-After", "1\x7f"}}, std::nullopt},
        {{{"Retry-After", "18446744073709551616"}}, std::nullopt},  // 2^64
    };
    for (const auto& c : cases) {
        auto got = retry_after_secs(c.headers);
        ASSERT_EQ(got.has_value(), c.seconds.has_value()) << (c.headers.empty() ? "" : c.headers[0].second);
        if (got) {
            EXPECT_EQ(got->count(), *c.seconds);
        }
    }
    EXPECT_EQ(retry_delay(1, std::nullopt), 300ms);
    EXPECT_EQ(retry_delay(2, std::nullopt), 600ms);
    EXPECT_EQ(retry_delay(1, std::chrono::seconds(45)), 30s);
}

TEST_F(DownloadTest, ANotFoundIsNotRetriedAndWritesNothing) {
    test::write_file(dir / "kept.bin", "older content");
    server.on("GET", "/gone", Reply::status_code(404, "<html>not here</html>"));
    auto r = fetch(job("/gone", "kept.bin", sha1_hex("something else")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "not_found");
    EXPECT_EQ(server.count("/gone"), 1u);
    EXPECT_EQ(test::read_file(dir / "kept.bin"), "older content");
    EXPECT_EQ(files(), std::vector<std::string>{"kept.bin"});
}

// A file that cannot be had leaves none of the folders its download made
// for it, alone or in a batch; a folder that stood before stays, and so does
// one it made that something else put a file in meanwhile.
TEST_F(DownloadTest, AFileThatCannotBeHadLeavesNoFolderMadeForIt) {
    struct Case {
        std::string name;
        bool batch;
        // Written while the answer (a 404) is held, below `dir`.
        std::optional<std::string> meanwhile;
        std::vector<std::string> left;  // the regular files and folders under lib/ afterwards
    };
    const std::vector<Case> cases = {
        {"alone", false, std::nullopt, {"lib", "lib/kept"}},
        {"in a batch", true, std::nullopt, {"lib", "lib/kept"}},
        {"a folder it made, given a file meanwhile", true, "lib/a/theirs", {"lib", "lib/a", "lib/a/theirs", "lib/kept"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "lib");
        test::write_file(dir / "lib/kept", "a file in place");
        Reply gone = Reply::status_code(404);
        gone.hold = std::make_shared<test::Gate>();
        server.on("GET", "/gone", gone);
        const auto asked = server.count("/gone");
        auto missing = job("/gone", "lib/a/b/c/gone.jar", sha1_hex("gone"));
        auto run = std::async(std::launch::async, [&]() -> Status {
            if (!c.batch) {
                auto r = fetch(missing);
                if (r) return {};
                return std::move(r).error();
            }
            auto kept = job("/kept", "lib/kept", std::nullopt, std::string("a file in place").size());
            auto r = rt.block_on(download_all(d, {kept, missing}, {}));
            if (r) return {};
            return std::move(r).error();
        });
        ASSERT_TRUE(eventually([&] { return server.count("/gone") > asked; }));
        if (c.meanwhile) test::write_file(dir / *c.meanwhile, "theirs");
        gone.hold->open();
        EXPECT_FALSE(run.get().ok());
        std::vector<std::string> left;
        for (auto& e : fs::recursive_directory_iterator(dir / "lib"))
            left.push_back(fs::relative(e.path(), dir.path()).string());
        left.push_back("lib");
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
    }
}

TEST_F(DownloadTest, ADigestMismatchFailsAtOnceAndLeavesNothing) {
    auto body = random_bytes(5000, 5);
    auto expected = upper(sha1_hex("what the metadata promised"));
    server.on("GET", "/tampered", Reply::ok(body));
    auto r = fetch(job("/tampered", "x/tampered.bin", expected));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Integrity);
    EXPECT_EQ(r.error().code(), "integrity");
    EXPECT_EQ(r.error().path(), dir / "x/tampered.bin");
    EXPECT_EQ(r.error().expected(), expected);  // as given
    EXPECT_EQ(r.error().actual(), sha1_hex(body));  // lowercase
    EXPECT_EQ(server.count("/tampered"), 1u);
    EXPECT_TRUE(files().empty());
}

TEST_F(DownloadTest, ABodyCutShortIsRetriedIntoAFreshTemporaryFile) {
    test::LogCapture logs;
    auto body = random_bytes(200000, 6);
    Reply cut = Reply::ok(body);
    cut.cut_after = 50000;
    server.on_sequence("GET", "/flaky", {cut, Reply::ok(body)});
    auto r = fetch(job("/flaky", "flaky.bin", sha1_hex(body)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server.count("/flaky"), 2u);
    EXPECT_EQ(test::read_file(dir / "flaky.bin"), body);
    EXPECT_EQ(files(), std::vector<std::string>{"flaky.bin"});
    EXPECT_EQ(logs.matching("download attempt failed").size(), 1u);
}

TEST_F(DownloadTest, AStalledTransferTimesOutAndIsRetried) {
    test::LogCapture logs;
    d = make_downloader(400ms);
    auto body = random_bytes(100000, 7);
    Reply stall = Reply::ok(body);
    stall.stall_after = 20000;
    server.on_sequence("GET", "/stall", {stall, Reply::ok(body)});
    auto r = fetch(job("/stall", "stall.bin", sha1_hex(body)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server.count("/stall"), 2u);
    auto warnings = logs.matching("download attempt failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("timed out"), std::string::npos) << warnings[0];
    EXPECT_EQ(files(), std::vector<std::string>{"stall.bin"});
}

// A body longer than the size its job declares is refused as it arrives,
// declared longer or streamed without end, alone or in a batch: not tried
// again, and no file is left, not even a temporary one.
TEST_F(DownloadTest, ABodyPastItsDeclaredSizeFailsAtOnceAndLeavesNothing) {
    const std::string ten = "0123456789";
    server.on("GET", "/endless", Reply::streamed(std::string(64 * 1024, 'x'), 4096));  // 256 MiB, no length
    server.on("GET", "/longer", Reply::ok(ten + "and more"));
    struct Case {
        const char* target;
        bool batch;
    };
    for (const Case& c : {Case{"/endless", false}, Case{"/endless", true}, Case{"/longer", false}, Case{"/longer", true}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.target, c.batch ? "in a batch" : "alone"));
        const auto before = server.count(c.target);
        DownloadJob j = job(c.target, "mods/ten.jar", sha1_hex(ten), ten.size());
        auto run = [&]() -> Status {
            if (c.batch) {
                auto batch = rt.block_on(download_all(d, {j}, ProgressSink{}));
                if (!batch) return std::move(batch).error();
                return {};
            }
            auto fetched = fetch(j);
            if (!fetched) return std::move(fetched).error();
            return {};
        };
        Status r = run();
        ASSERT_FALSE(r);
        EXPECT_TRUE(is_body_too_large(r.error())) << r.error().message();
        EXPECT_NE(r.error().message().find(fmt::format("the answer from {} is larger than 10 bytes", server.url(c.target))),
                  std::string::npos)
            << r.error().message();
        EXPECT_EQ(server.count(c.target), before + 1);
        EXPECT_EQ(files(), std::vector<std::string>{});
    }
    // The declared size itself is a whole body.
    server.on("GET", "/ten", Reply::ok(ten));
    ASSERT_TRUE(fetch(job("/ten", "mods/ten.jar", sha1_hex(ten), ten.size())));
    EXPECT_EQ(test::read_file(dir / "mods/ten.jar"), ten);
}

// A size declared past its kind's cap is not believed: the job is refused
// before a request, alone or in a batch, and a batch that holds it fetches
// nothing at all.
TEST_F(DownloadTest, ADeclaredSizePastItsKindsCapIsRefusedBeforeAnyRequest) {
    server.on("GET", "/small.jar", Reply::ok("small"));
    server.on("GET", "/huge.jar", Reply::ok("huge"));
    DownloadJob small = job("/small.jar", "mods/small.jar", sha1_hex("small"), 5);
    small.kind = DownloadKind::Mod;
    DownloadJob huge = job("/huge.jar", "mods/huge.jar", sha1_hex("huge"), kModDownloadCap + 1);
    huge.kind = DownloadKind::Mod;
    const std::string refusal = fmt::format("{} declares {} bytes, more than the {} bytes a download of its kind may hold",
                                            server.url("/huge.jar"), kModDownloadCap + 1, kModDownloadCap);
    auto alone = fetch(huge);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().code(), "invalid_data");
    EXPECT_EQ(alone.error().message(), "invalid data: " + refusal);
    auto batch = rt.block_on(download_all(d, {small, huge}, ProgressSink{}));
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message(), alone.error().message());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(files(), std::vector<std::string>{});
}

// A sweep by another run in the gap between a download's last write and its
// rename (made to happen there by the test hook) finds the temporary still
// held: the downloads, alone and in a batch, are put in place.
std::atomic<int> g_swept_in_gap{0};
std::atomic<int> g_lost_in_gap{0};
TEST_F(DownloadTest, ASweepBetweenTheLastWriteAndTheRenameTakesNothing) {
    test::make_data_folder(dir.path());  // whose temporaries a sweep takes
    g_swept_in_gap = 0;
    g_lost_in_gap = 0;
    const ScopedTestSeams seams({.before_commit = [](const fs::path& temp) {
        sweep_temporaries(temp.parent_path());
        ++g_swept_in_gap;
        if (!fs::exists(temp)) ++g_lost_in_gap;
        return Status{};
    }});
    std::vector<DownloadJob> jobs;
    for (int i = 0; i < 4; ++i) {
        auto body = random_bytes(3000 + i, 20 + i);
        const std::string name = fmt::format("f{}.jar", i);
        server.on("GET", "/" + name, Reply::ok(body));
        jobs.push_back(job("/" + name, "mods/" + name, sha1_hex(body), body.size()));
    }
    auto alone = fetch(jobs[0]);
    ASSERT_TRUE(alone) << alone.error().message();
    auto batch = rt.block_on(download_all(d, {jobs.begin() + 1, jobs.end()}, ProgressSink{}));
    ASSERT_TRUE(batch) << batch.error().message();
    EXPECT_EQ(g_swept_in_gap.load(), 4);
    EXPECT_EQ(g_lost_in_gap.load(), 0);
    EXPECT_EQ(files(), (std::vector<std::string>{"identity.json", "mods/f0.jar", "mods/f1.jar", "mods/f2.jar",
                                                 "mods/f3.jar"}));
}

TEST_F(DownloadTest, CancellingMidTransferLeavesNoPartialFile) {
    auto body = random_bytes(1 << 20, 8);
    Reply stall = Reply::ok(body);
    stall.stall_after = 200000;
    server.on("GET", "/big", stall);
    auto fut = std::async(std::launch::async, [&] { return fetch(job("/big", "big/big.bin", sha1_hex(body))); });
    // Wait until the temporary file holds part of the body.
    ASSERT_TRUE(eventually([&] {
        for (auto& f : part_files()) {
            std::error_code ec;
            if (fs::file_size(dir / f, ec) > 0) return true;
        }
        return false;
    }));
    d.cancel.cancel();
    ASSERT_EQ(fut.wait_for(corv::test::kHangGuard), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "cancelled");
    EXPECT_TRUE(files().empty());
}

TEST_F(DownloadTest, CancellingDuringARetryWaitEndsAtOnce) {
    rec->block = true;
    server.on("GET", "/busy", Reply::status_code(503));
    auto fut = std::async(std::launch::async, [&] { return fetch(job("/busy", "busy.bin")); });
    ASSERT_TRUE(eventually([&] { return rec->entered.load() == 1; }));
    d.cancel.cancel();
    ASSERT_EQ(fut.wait_for(corv::test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(fut.get().error().code(), "cancelled");
    EXPECT_EQ(server.count("/busy"), 1u);
}

TEST_F(DownloadTest, ATokenCancelledBeforehandSendsNothing) {
    server.on("GET", "/f", Reply::ok("x"));
    d.cancel.cancel();
    auto r = fetch(job("/f", "f"));
    EXPECT_EQ(r.error().code(), "cancelled");
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(DownloadTest, ADestinationOutsideItsFolderIsRefusedBeforeAnythingHappens) {
    server.on("GET", "/f", Reply::ok("payload"));
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "root" / "link");
    struct Case {
        fs::path path;
        fs::path within;
    } cases[] = {
        {dir / "root" / ".." / "outside.bin", dir / "root"},
        {dir / "root" / "a" / ".." / ".." / "outside.bin", dir / "root"},
        {dir / "outside.bin", dir / "root"},
        {dir / "root", dir / "root"},  // the folder itself
        {dir / "root" / "link" / "sub" / "f.bin", dir / "root"},  // a link leading out
        {dir / "root" / "f.bin", fs::path()},  // no folder named at all
    };
    for (const auto& c : cases) {
        auto r = fetch(DownloadJob{server.url("/f"), c.path, std::nullopt, std::nullopt, c.within});
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().code(), "invalid_data") << c.path;
    }
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(dir / "outside.bin"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "sub"));
    // Inside its folder, through ".." that stays inside, all is well.
    auto ok = fetch(DownloadJob{server.url("/f"), dir / "root" / "a" / ".." / "f.bin", std::nullopt, std::nullopt,
                                dir / "root"});
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(test::read_file(dir / "root" / "f.bin"), "payload");
}

// ---- batches ----

struct Reports {
    std::mutex mu;
    std::vector<ProgressEvent> events;
    ProgressSink sink() {
        return ProgressSink([this](const ProgressEvent& e) {
            std::lock_guard l(mu);
            events.push_back(e);
        });
    }
    std::vector<ProgressEvent> all() {
        std::lock_guard l(mu);
        return events;
    }
};

void expect_never_backwards(const std::vector<ProgressEvent>& events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, ProgressEvent::Kind::Files);
        if (i == 0) continue;
        EXPECT_GE(events[i].done_files, events[i - 1].done_files);
        EXPECT_GE(events[i].done_bytes, events[i - 1].done_bytes);
        EXPECT_EQ(events[i].total_files, events[0].total_files);
        EXPECT_EQ(events[i].total_bytes, events[0].total_bytes);
    }
}

TEST_F(DownloadTest, AnEmptyBatchReportsZerosAndSucceeds) {
    Reports reports;
    auto r = rt.block_on(download_all(d, {}, reports.sink()));
    ASSERT_TRUE(r.ok());
    auto events = reports.all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ProgressEvent::Kind::Files);
    EXPECT_EQ(events[0].done_files + events[0].total_files + events[0].done_bytes + events[0].total_bytes, 0u);
}

TEST_F(DownloadTest, ABatchWhoseFilesAreInPlaceMakesNoRequest) {
    Reports reports;
    std::vector<DownloadJob> jobs;
    for (int i = 0; i < 5; ++i) {
        auto body = random_bytes(100 + i, 10 + i);
        test::write_file(dir / ("f" + std::to_string(i)), body);
        jobs.push_back(job("/f" + std::to_string(i), "f" + std::to_string(i), sha1_hex(body), body.size()));
    }
    auto r = rt.block_on(download_all(d, jobs, reports.sink()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server.requests().size(), 0u);
    auto events = reports.all();
    ASSERT_EQ(events.size(), 6u);
    expect_never_backwards(events);
    EXPECT_EQ(events.back().done_files, 5u);
    EXPECT_EQ(events.back().done_bytes, events.back().total_bytes);
}

// A file found in place that another program removes before it is hashed
// is missing, not a failure: the batch fetches it with the rest.
TEST_F(DownloadTest, AFileGoneBeforeItIsHashedIsFetched) {
    std::vector<DownloadJob> jobs;
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        bodies.push_back(random_bytes(300 + i, 60 + i));
        const std::string name = "g" + std::to_string(i);
        test::write_file(dir / name, bodies.back());
        server.on("GET", "/" + name, Reply::ok(bodies.back()));
        jobs.push_back(job("/" + name, name, sha1_hex(bodies.back()), bodies.back().size()));
    }
    const fs::path lost = dir / "g1";
    const ScopedTestSeams seams({.before_hash = [&](const fs::path& file) {
        if (file == lost) fs::remove(file);
    }});
    auto r = rt.block_on(download_all(d, jobs, {}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/g1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(test::read_file(dir / ("g" + std::to_string(i))), bodies[i]);
    EXPECT_TRUE(part_files().empty());
}

// Temporaries left in the folders a batch writes into, and the first time in
// the whole tree its jobs lie within, are removed before it starts, also
// when its files are in place already and when they belong to a destination
// the batch no longer has; what is not a temporary of the
// launcher's form, not a regular file, or held by a writer (its lock taken)
// stays.
TEST_F(DownloadTest, ABatchRemovesTheTemporariesLeftInItsFolders) {
    // The folder the batch writes in is a data folder's: what a killed run
    // left there is its own.
    test::make_data_folder(dir.path());
    // Named as a killed run of this data folder names them: with its mark.
    const std::string hex = name_id_in(dir.path());
    auto body = random_bytes(1000, 7);
    test::write_file(dir / "in-place.jar", body);
    server.on("GET", "/fetched.jar", Reply::ok(body));
    struct Left {
        std::string name;
        bool removed;
    };
    const std::vector<Left> left{
        {"in-place.jar." + hex + ".part", true},
        {"fetched.jar." + name_id_in(dir.path()) + ".part", true},
        {"fetched.jar." + name_id_in(dir.path()) + ".part", true},
        {"dropped.jar." + hex + ".part", true},                        // a destination the batch no longer has
        {"fetched.jar.held" + std::string(28, 'b') + ".part", false},  // not 32 hex digits
        {"fetched.jar." + std::string(32, 'A') + ".part", false},      // upper case: not the form
        {"fetched.jar." + std::string(31, 'a') + ".part", false},
        {"fetched.jar." + hex + ".tmp", false},
        {"sub/deeper.jar." + hex + ".part", true},  // below the tree the batch writes in, no job's folder
    };
    for (const auto& l : left) test::write_file(dir / l.name, "left behind");
    // One held by a writer, and a link of the form.
    const fs::path held = dir / ("fetched.jar." + name_id_in(dir.path()) + ".part");
    int writer = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    fs::create_symlink(dir / "in-place.jar", dir / ("in-place.jar." + std::string(32, 'd') + ".part"));

    std::vector<DownloadJob> jobs{job("/in-place.jar", "in-place.jar", sha1_hex(body), body.size()),
                                  job("/fetched.jar", "fetched.jar", sha1_hex(body), body.size())};
    Reports reports;
    auto r = rt.block_on(download_all(d, jobs, reports.sink()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (const auto& l : left) EXPECT_EQ(fs::exists(dir / l.name), !l.removed) << l.name;
    EXPECT_TRUE(fs::exists(held)) << "a temporary someone writes stays";
    EXPECT_TRUE(fs::is_symlink(dir / ("in-place.jar." + std::string(32, 'd') + ".part")));
    EXPECT_EQ(test::read_file(dir / "fetched.jar"), body);
    ::close(writer);

    // Once its writer is gone it is one left behind too; a single download
    // clears its destination's folder as well.
    EXPECT_TRUE(fetch(job("/fetched.jar", "fetched.jar", sha1_hex(body), body.size())).ok());
    EXPECT_FALSE(fs::exists(held));
}

TEST_F(DownloadTest, ABatchFetchesEachDestinationOnceAndRefusesTwoContentsForOne) {
    auto body = random_bytes(300, 7);
    server.on("GET", "/a", Reply::ok(body));
    server.on("GET", "/b", Reply::ok(random_bytes(300, 8)));
    Reports reports;
    std::vector<DownloadJob> jobs = {job("/a", "lib/x.jar", sha1_hex(body), body.size()),
                                     job("/a", "lib/./x.jar", upper(sha1_hex(body)), body.size())};
    auto r = rt.block_on(download_all(d, jobs, reports.sink()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server.count("/a"), 1u);
    EXPECT_EQ(reports.all().back().done_files, 1u);
    EXPECT_EQ(reports.all().back().total_files, 1u);

    std::vector<DownloadJob> clash = {job("/b", "lib/y.jar", std::string(40, '1')),
                                      job("/b", "lib/sub/../y.jar", std::string(40, '2'))};
    Reports none;
    auto refused = rt.block_on(download_all(d, clash, none.sink()));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidData);
    EXPECT_EQ(server.count("/b"), 0u);
    EXPECT_TRUE(none.all().empty());
}

TEST_F(DownloadTest, BatchesCountWhatTheyKeptAndFetchedIntoTheTally) {
    auto kept = random_bytes(400, 1), sized = random_bytes(700, 2), sizeless = random_bytes(900, 3);
    test::write_file(dir / "kept", kept);
    server.on("GET", "/sized", Reply::ok(sized));
    server.on("GET", "/sizeless", Reply::ok(sizeless));
    auto counted = d;
    counted.tally = std::make_shared<DownloadTally>();
    // The same destination twice is one file; a job without a declared size
    // is counted by the file it put in place.
    std::vector<DownloadJob> jobs = {job("/kept", "kept", sha1_hex(kept), kept.size()),
                                     job("/sized", "sized", sha1_hex(sized), sized.size()),
                                     job("/sized", "./sized", sha1_hex(sized), sized.size()),
                                     job("/sizeless", "sizeless")};
    auto first = rt.block_on(download_all(counted, jobs, ProgressSink()));
    ASSERT_TRUE(first.ok()) << first.error().message();
    // What it fetched, each once, flushed behind the batch or left for the
    // record that vouches for it; and what it found in place.
    std::multiset<fs::path> fetched(first->flushed.begin(), first->flushed.end());
    fetched.insert(first->unflushed.begin(), first->unflushed.end());
    EXPECT_EQ(fetched, (std::multiset<fs::path>{dir / "sized", dir / "sizeless"}));
    EXPECT_EQ(first->present, std::vector<fs::path>{dir / "kept"});
    EXPECT_EQ(counted.tally->files_checked, 3u);
    EXPECT_EQ(counted.tally->files_downloaded, 2u);
    EXPECT_EQ(counted.tally->bytes_downloaded, sized.size() + sizeless.size());

    // A second batch adds to the same tally: everything is in place now.
    auto second = rt.block_on(download_all(counted, jobs, ProgressSink()));
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->flushed.empty() && second->unflushed.empty());
    // Found in place, whose bytes a record flushes before it vouches for them.
    EXPECT_EQ(std::multiset<fs::path>(second->present.begin(), second->present.end()),
              (std::multiset<fs::path>{dir / "kept", dir / "sized", dir / "sizeless"}));
    const Written vouched = second->below(dir.path());
    EXPECT_EQ(std::multiset<std::string>(vouched.files.begin(), vouched.files.end()),
              (std::multiset<std::string>{"kept", "sized", "sizeless"}));
    EXPECT_EQ(counted.tally->files_checked, 6u);
    EXPECT_EQ(counted.tally->files_downloaded, 2u);
    EXPECT_EQ(server.count("/sized") + server.count("/sizeless"), 2u);
}

TEST_F(DownloadTest, ABatchRunsAtMostEightAtATimeInListOrder) {
    Reports reports;
    constexpr int kJobs = 20;
    std::vector<DownloadJob> jobs;
    std::vector<std::shared_ptr<test::Gate>> gates;
    std::uint64_t declared = 0;
    for (int i = 0; i < kJobs; ++i) {
        auto body = random_bytes(1000 + 37 * i, 100 + i);
        auto gate = std::make_shared<test::Gate>();
        Reply held = Reply::ok(body);
        held.hold = gate;
        std::string target = "/job" + std::to_string(i);
        server.on("GET", target, held);
        gates.push_back(gate);
        // Every fifth job declares no size: it counts as a file, not as bytes.
        std::optional<std::uint64_t> size;
        if (i % 5 != 0) size = body.size(), declared += body.size();
        jobs.push_back(job(target, "jobs/" + std::to_string(i), sha1_hex(body), size));
    }
    auto fut = std::async(std::launch::async, [&] { return rt.block_on(download_all(d, jobs, reports.sink())); });

    ASSERT_TRUE(server.wait_for_requests(8));
    std::set<std::string> first;
    for (auto& r : server.requests()) first.insert(r.target);
    std::set<std::string> expected_first;
    for (int i = 0; i < 8; ++i) expected_first.insert("/job" + std::to_string(i));
    EXPECT_EQ(first, expected_first);
    EXPECT_EQ(server.in_flight(), 8u);

    // One of the eight finishes: the ninth job in list order takes its place.
    gates[3]->open();
    ASSERT_TRUE(server.wait_for_requests(9));
    EXPECT_EQ(server.requests()[8].target, "/job8");

    for (auto& g : gates) g->open();
    ASSERT_EQ(fut.wait_for(corv::test::kHangGuard), std::future_status::ready);
    auto r = fut.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server.peak_in_flight(), 8u);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kJobs));

    auto events = reports.all();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kJobs + 1));
    expect_never_backwards(events);
    EXPECT_EQ(events.front().total_files, static_cast<std::uint64_t>(kJobs));
    EXPECT_EQ(events.front().total_bytes, declared);
    EXPECT_EQ(events.back().done_files, static_cast<std::uint64_t>(kJobs));
    EXPECT_EQ(events.back().done_bytes, declared);
    EXPECT_TRUE(part_files().empty());
}

// Batches and single downloads made through one downloader with a limit of
// transfers share it: never more than eight requests at once in all, and a
// single download waiting for a slot takes the next one freed, before the
// batches' next jobs.
TEST_F(DownloadTest, BatchesAndSingleDownloadsShareTheDownloadersLimit) {
    auto held = hold_two_batches(10, 10);

    const std::string document = "{\"document\":true}";
    server.on("GET", "/doc.json", Reply::ok(document));
    auto single = std::async(std::launch::async, [&] { return fetch(job("/doc.json", "doc.json", sha1_hex(document))); });
    ASSERT_TRUE(test::eventually([&] { return d.transfers->waiters() == 1; }));
    // One of the eight ends: its slot goes to the waiting download.
    held.gates.at(server.requests().front().target)->open();
    ASSERT_TRUE(server.wait_for_requests(9));
    EXPECT_EQ(server.requests()[8].target, "/doc.json");
    ASSERT_EQ(single.wait_for(test::kHangGuard), std::future_status::ready);
    auto fetched = single.get();
    ASSERT_TRUE(fetched.ok()) << fetched.error().message();

    release(held);
    EXPECT_EQ(server.requests().size(), 21u);
    EXPECT_TRUE(part_files().empty());
}

// Batches sharing the limit take turns for the slots that free up: with
// both waiting, a slot freed goes to the batch that did not take the last
// one, whichever holds the others.
TEST_F(DownloadTest, BatchesSharingTheLimitTakeTurnsForFreedSlots) {
    // The earlier batch has the more jobs: it may take every freed slot
    // until the later one is attached, however late that is.
    auto held = hold_two_batches(40, 20);
    // Free one slot at a time, oldest request first, and see which batch
    // takes it: the earlier until the later takes one, from then on they
    // alternate.
    std::vector<std::string> taken;
    std::size_t freed = 0;
    const auto free_one = [&] {
        held.gates.at(server.requests()[freed].target)->open();
        ++freed;
        ASSERT_TRUE(server.wait_for_requests(8 + freed));
        taken.push_back(server.requests()[7 + freed].target.substr(0, 3));
    };
    while (freed < 28 && (taken.empty() || taken.back() == "/b0")) ASSERT_NO_FATAL_FAILURE(free_one());
    ASSERT_EQ(taken.back(), "/b1") << "the later batch never took a slot";
    const std::size_t turns_from = taken.size() - 1;
    for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(free_one());
    for (std::size_t i = turns_from + 1; i < taken.size(); ++i)
        EXPECT_NE(taken[i], taken[i - 1]) << i << ": " << fmt::format("{}", fmt::join(taken, " "));

    release(held);
}

TEST_F(DownloadTest, ABatchTakesEveryRoadAJobCanTake) {
    test::LogCapture logs;
    Reports reports;
    std::vector<DownloadJob> jobs;
    std::map<std::string, std::string> expected;  // relative path → content afterwards
    std::map<std::string, std::size_t> requests;  // target → requests made
    auto add = [&](const std::string& name, const std::string& body, std::optional<std::string> existing,
                   std::vector<Reply> replies, std::size_t requested, bool with_size = true) {
        std::string target = "/" + name;
        std::string rel = "objects/" + name.substr(0, 2) + "/" + name;
        if (existing) test::write_file(dir / rel, *existing);
        server.on_sequence("GET", target, std::move(replies));
        std::optional<std::uint64_t> size;
        if (with_size) size = body.size();
        jobs.push_back(job(target, rel, sha1_hex(body), size));
        expected[rel] = body;
        requests[target] = requested;
    };
    for (int i = 0; i < 40; ++i) {  // fresh files over twenty new folders
        auto body = random_bytes(500 + 97 * i, 300 + i);
        add(fmt::format("{:02}f{}", i % 20, i), body, std::nullopt, {Reply::ok(body)}, 1);
    }
    auto kept = random_bytes(800, 400);
    add("k1", kept, kept, {Reply::ok(kept)}, 0);                        // in place and right: hashed, kept
    auto stale = random_bytes(800, 401);
    add("s1", stale, random_bytes(800, 402), {Reply::ok(stale)}, 1);            // in place, wrong: fetched again
    add("s2", stale, random_bytes(700, 403), {Reply::ok(stale)}, 1, false);     // no size given: hashed, fetched
    auto busy = random_bytes(3000, 404);
    add("b1", busy, std::nullopt, {Reply::status_code(503), Reply::ok(busy)}, 2);  // retried after 300 ms
    auto cut = random_bytes(200000, 405);
    Reply cut_short = Reply::ok(cut);
    cut_short.cut_after = 1000;
    add("c1", cut, std::nullopt, {cut_short, Reply::ok(cut)}, 2);       // broken off: retried
    for (int i = 0; i < 10; ++i) {                                       // more after the slow ones
        auto body = random_bytes(1200 + i, 500 + i);
        add(fmt::format("{:02}g{}", i, i), body, std::nullopt, {Reply::ok(body)}, 1);
    }

    auto r = rt.block_on(download_all(d, jobs, reports.sink()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (const auto& [rel, body] : expected) EXPECT_EQ(test::read_file(dir / rel), body) << rel;
    for (const auto& [target, n] : requests) EXPECT_EQ(server.count(target), n) << target;
    EXPECT_TRUE(part_files().empty());
    EXPECT_EQ(rec->seen(), (std::vector<std::chrono::milliseconds>{300ms, 300ms}));
    EXPECT_EQ(logs.matching("download attempt failed").size(), 2u);
    auto events = reports.all();
    ASSERT_EQ(events.size(), jobs.size() + 1);
    expect_never_backwards(events);
    EXPECT_EQ(events.back().done_files, jobs.size());
    EXPECT_EQ(events.back().done_bytes, events.back().total_bytes);
}

TEST_F(DownloadTest, ABatchKeepsItsConnectionsFromFileToFile) {
    std::vector<DownloadJob> jobs;
    for (int i = 0; i < 200; ++i) {
        auto body = random_bytes(100 + i, 600 + i);
        std::string target = "/n" + std::to_string(i);
        server.on("GET", target, Reply::ok(body));
        jobs.push_back(job(target, "n/" + std::to_string(i % 7) + "/" + std::to_string(i), sha1_hex(body), body.size()));
    }
    auto r = rt.block_on(download_all(d, jobs, ProgressSink()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server.requests().size(), 200u);
    EXPECT_LE(server.connections(), 8u);
}

TEST_F(DownloadTest, ABatchRefusesADestinationThatLeadsOutThroughALink) {
    server.on("GET", "/f", Reply::ok("payload"));
    fs::create_directories(dir / "root" / "a");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "root" / "link");
    auto inside = [&](const fs::path& rel) {
        return DownloadJob{server.url("/f"), dir / "root" / rel, std::nullopt, std::nullopt, dir / "root"};
    };
    // The first job's folder is checked and remembered; the link is judged on its own.
    std::vector<DownloadJob> jobs = {inside("a/one.bin"), inside("link/sub/two.bin"), inside("a/three.bin")};
    auto r = rt.block_on(download_all(d, jobs, ProgressSink()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "invalid_data");
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "sub"));
    EXPECT_LE(server.count("/f"), 1u);
}

TEST_F(DownloadTest, ABigFileInABatchIsWrittenWhole) {
    // Far more than is ever held in memory for one batch.
    auto big = random_bytes(24 << 20, 700);
    auto small = random_bytes(5000, 701);
    server.on("GET", "/big", Reply::ok(big));
    server.on("GET", "/small", Reply::ok(small));
    std::vector<DownloadJob> jobs = {job("/big", "big.bin", sha1_hex(big), big.size())};
    jobs[0].kind = DownloadKind::ClientJar;  // a file of a kind that may be that big
    for (int i = 0; i < 20; ++i) jobs.push_back(job("/small", "s/" + std::to_string(i), sha1_hex(small)));
    auto r = rt.block_on(download_all(d, jobs, ProgressSink()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(test::read_file(dir / "big.bin"), big);
    EXPECT_EQ(test::read_file(dir / "s/19"), small);
    EXPECT_TRUE(part_files().empty());
}

// The batch flushes its files behind it with a few descriptors at most,
// whatever its size: a thousand files run within 128 open descriptors, the
// sockets of both ends of the transfers and the runtime's own included. In a
// fresh process of this test whose limit alone is lowered.
TEST_F(DownloadTest, ABatchOfAnySizeRunsWithinFewDescriptors) {
    auto within_few = [&] {
        const struct rlimit few {128, 128};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) {
            std::perror("setrlimit");
            std::_Exit(2);
        }
        std::vector<DownloadJob> jobs;
        std::map<fs::path, std::string> bodies;
        for (int i = 0; i < 1000; ++i) {
            auto body = random_bytes(100 + i % 200, 900 + i);
            const std::string name = fmt::format("{:02x}/{}", i % 100, i);
            server.on("GET", "/" + name, Reply::ok(body));
            jobs.push_back(job("/" + name, "objects/" + name, sha1_hex(body), body.size()));
            bodies.emplace(dir / "objects" / name, std::move(body));
        }
        auto r = rt.block_on(download_all(d, jobs, ProgressSink()));
        if (!r) {
            std::fprintf(stderr, "the batch failed: %s\n", r.error().message().c_str());
            std::_Exit(1);
        }
        std::size_t right = 0;
        for (const auto& [path, body] : bodies) right += test::read_file(path) == body;
        std::fprintf(stderr, "%zu of %zu in place, %zu flushed behind the batch\n", right, bodies.size(),
                     r->flushed.size());
        std::_Exit(right == bodies.size() && r->flushed.size() + r->unflushed.size() == bodies.size() ? 0 : 1);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(within_few(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DownloadTest, ABatchOnAFullDiskFailsAndLeavesNoTemporaryFile) {
    fs::create_directories(dir / "disk");
    if (mount("tmpfs", (dir / "disk").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
    struct Unmount {
        fs::path at;
        ~Unmount() { umount(at.c_str()); }
    } unmount{dir / "disk"};
    auto big = random_bytes(3 << 20, 800);
    auto small = random_bytes(2000, 801);
    server.on("GET", "/big", Reply::ok(big));
    server.on("GET", "/small", Reply::ok(small));
    std::vector<DownloadJob> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(job("/small", "disk/s/" + std::to_string(i), sha1_hex(small)));
    jobs.push_back(job("/big", "disk/big.bin", sha1_hex(big), big.size()));
    auto r = rt.block_on(download_all(d, jobs, ProgressSink()));
    ASSERT_FALSE(r.ok());
    // Whichever file met the full disk first: its temporary file is named.
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io) << r.error().message();
    EXPECT_TRUE(lies_within(dir / "disk", r.error().path())) << r.error().path();
    EXPECT_TRUE(r.error().path().string().ends_with(".part")) << r.error().path();
    EXPECT_LE(server.count("/big"), 1u);  // not retried
    EXPECT_TRUE(part_files().empty());
    EXPECT_FALSE(fs::exists(dir / "disk/big.bin"));
}

TEST_F(DownloadTest, TheFirstFailureEndsTheBatch) {
    Reports reports;
    std::vector<DownloadJob> jobs;
    for (int i = 0; i < 30; ++i) {
        auto body = random_bytes(2000, 200 + i);
        std::string target = "/j" + std::to_string(i);
        std::string sha1 = sha1_hex(body);
        if (i == 2) {
            sha1 = sha1_hex("not this");  // the third job fails its check
        } else if (i > 2) {
            Reply never;
            never.stall_head = true;  // the others would never end by themselves
            server.on("GET", target, never);
        }
        if (i <= 2) server.on("GET", target, Reply::ok(body));
        jobs.push_back(job(target, "j/" + std::to_string(i), sha1, body.size()));
    }
    auto fut = std::async(std::launch::async, [&] { return rt.block_on(download_all(d, jobs, reports.sink())); });
    ASSERT_EQ(fut.wait_for(corv::test::kHangGuard), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Integrity);
    EXPECT_EQ(r.error().path(), dir / "j/2");
    // At most jobs 0 and 1 succeeded, and three slots at most were handed on.
    auto events = reports.all();
    expect_never_backwards(events);
    EXPECT_LE(events.back().done_files, 2u);
    for (int i = 11; i < 30; ++i) EXPECT_EQ(server.count("/j" + std::to_string(i)), 0u) << i;
    EXPECT_TRUE(part_files().empty());
    EXPECT_FALSE(fs::exists(dir / "j/2"));
}

TEST_F(DownloadTest, CancellingABatchWaitingBetweenAttemptsEndsIt) {
    rec->block = true;
    std::vector<DownloadJob> jobs;
    for (int i = 0; i < 12; ++i) jobs.push_back(job("/busy", "busy/" + std::to_string(i)));
    server.on("GET", "/busy", Reply::status_code(503));
    auto fut = std::async(std::launch::async, [&] { return rt.block_on(download_all(d, jobs, ProgressSink())); });
    ASSERT_TRUE(eventually([&] { return rec->entered.load() == 8; }));
    d.cancel.cancel();
    ASSERT_EQ(fut.wait_for(corv::test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(fut.get().error().code(), "cancelled");
    EXPECT_EQ(server.count("/busy"), 8u);  // nothing started after the cancel
}

}  // namespace
}  // namespace corv
