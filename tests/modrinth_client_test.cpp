// The Modrinth client against a loopback fake of the API: the exact requests,
// the 429 waits, the failures, and the one limiter of four permits observed
// at the server (how many in flight, in which order, what cancelling frees).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/url/percent.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/log_capture.hpp"

namespace corv::modrinth {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeServer;
using test::Gate;
using test::Reply;

// The 429 pauses, recorded instead of slept; while `hold` is set a pause
// lasts until the test releases it.
struct Pauses {
    // Guards `seen` and the read of `hold`: a request started on another thread records its pause
    // while the test is polling.
    std::mutex mu;
    std::vector<std::chrono::milliseconds> seen;
    bool hold = false;
    // A cancellation token used as a gate: cancelling it ends the held pauses. Abandoning a
    // request is a separate matter and goes through the client's own token.
    CancellationToken release;
    std::vector<std::chrono::milliseconds> all() {
        std::lock_guard l(mu);
        return seen;
    }
};

// Takes the place of the downloader's sleep. The parameters are taken by value because a coroutine
// keeps copies of them in its frame, so the record stays alive while the pause is suspended.
Task<void> recorded_pause(std::shared_ptr<Pauses> p, std::chrono::milliseconds d) {
    bool hold = false;
    {
        // The lock covers the record and the read of `hold` and ends before the co_await. Held
        // across it, the test's polling of `all()` would block, and a mutex has to be released by
        // the thread that took it, while a coroutine may resume on another.
        std::lock_guard l(p->mu);
        // Recorded before the hold, so a test that sees an entry in `seen` knows the request has
        // reached its pause.
        p->seen.push_back(d);
        hold = p->hold;
    }
    if (hold) co_await p->release.cancelled();
}

// Builds the record by pasting its arguments between quotes without escaping, so they must not
// contain quotes or backslashes. An empty date leaves `date_published` out altogether, which is
// how the undated version is made.
std::string version_json(const std::string& id, const std::string& date, const std::string& type = "release") {
    std::string doc = R"({"id":")" + id + R"(","project_id":"P","name":"n","version_number":")" + id +
                      R"(","version_type":")" + type + R"(","files":[])";
    if (!date.empty()) doc += R"(,"date_published":")" + date + R"(")";
    return doc + "}";
}

// The target of a version list request for the Fabric loader and 1.21.1.
std::string versions_target(const std::string& encoded_project) {
    // The query decodes to loaders=["fabric"] and game_versions=["1.21.1"]. The project must
    // already be encoded: for `a b/c` the caller passes `a%20b%2Fc`.
    return "/v2/project/" + encoded_project + "/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D";
}

// A project record of the API's full shape (every field `GET /projects`
// gives), its sizes set by `shape`: the page text in Markdown with quotes,
// line breaks and text beyond ASCII, the version ids, the game versions and
// the gallery.
struct ProjectShape {
    // A count of UTF-8 bytes before JSON escaping, at least 1. The text ends up a little shorter
    // when the cut falls on a character beyond ASCII.
    std::size_t body_chars;
    std::size_t versions;
    std::size_t game_versions;
    std::size_t gallery;
};

// Writes through json::Writer, so the quotes and line breaks of the page text are escaped and take
// more room in the answer than `body_chars` says. `n` varies the slug, the title and the version
// ids.
std::string project_record(const std::string& id, std::size_t n, const ProjectShape& shape) {
    static const std::string paragraph =
        "## Features\n\n- **Faster chunk rendering**, with \"smooth\" lighting and `fewer` draw calls.\n"
        "- Works with [Iris](https://modrinth.com/mod/iris) and most other mods; see the wiki.\n"
        "- Configurable through Mod Menu \u2014 r\u00e9glages, Einstellungen, \u8a2d\u5b9a.\n\n"
        "![screenshot](https://cdn.modrinth.com/data/AANobbMI/images/0a1b2c3d4e5f60718293a4b5c6d7e8f901234567.png)\n\n";
    std::string body;
    while (body.size() < shape.body_chars) body += paragraph;
    body.resize(shape.body_chars);
    // The cut can split a UTF-8 character and leave invalid text. Bytes of 0x80 and up are removed
    // until an ASCII byte is last: after a cut behind E8 A8, two of the three bytes of U+8A2D,
    // both go. A whole character at the end goes too, which just shortens the text. The casts are
    // needed because `char` may be signed, and then no byte would compare as 0xC0 or more.
    while ((static_cast<unsigned char>(body.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(body.back()) >= 0xC0)
        body.pop_back();  // whole characters only
    const std::string site = "https://github.com/example/mod-" + std::to_string(n);
    json::Writer w;
    w.begin_object();
    auto text = [&](const char* key, const std::string& value) { w.key(key); w.string(value); };
    auto null = [&](const char* key) { w.key(key); w.null(); };
    text("slug", "example-mod-" + std::to_string(n));
    text("title", "Example Mod " + std::to_string(n));
    text("description", "A short summary of what this mod does, as shown in search results and on cards across the site.");
    w.key("categories");
    w.begin_array();
    for (const char* c : {"optimization", "utility", "fabric"}) w.string(c);
    w.end_array();
    text("client_side", "required");
    text("server_side", "optional");
    text("body", body);
    text("status", "approved");
    null("requested_status");
    w.key("additional_categories");
    w.begin_array();
    w.string("library");
    w.end_array();
    text("issues_url", site + "/issues");
    text("source_url", site);
    text("wiki_url", site + "/wiki");
    text("discord_url", "https://discord.gg/abcdefgh");
    w.key("donation_urls");
    w.begin_array();
    for (const char* platform : {"patreon", "ko-fi"}) {
        w.begin_object();
        text("id", platform);
        text("platform", platform);
        text("url", std::string("https://") + platform + ".com/example");
        w.end_object();
    }
    w.end_array();
    text("project_type", "mod");
    w.key("downloads");
    w.number(std::uint64_t{12345678});
    text("icon_url", "https://cdn.modrinth.com/data/" + id + "/0123456789abcdef0123456789abcdef01234567_96.webp");
    w.key("color");
    w.number(std::uint64_t{8703084});
    text("thread_id", "abcdEFGH");
    text("monetization_status", "monetized");
    text("id", id);
    text("team", "TeAm1234");
    null("body_url");
    null("moderator_message");
    for (const char* key : {"published", "updated", "approved"}) text(key, "2023-05-01T12:00:00.127523Z");
    null("queued");
    w.key("followers");
    w.number(std::uint64_t{23456});
    w.key("license");
    w.begin_object();
    text("id", "LGPL-3.0-only");
    text("name", "GNU Lesser General Public License v3.0 only");
    null("url");
    w.end_object();
    w.key("versions");
    w.begin_array();
    // Eight digits for each id: `n` 3 and `k` 12 give `00030012`. The remainders keep each half at
    // four digits for larger numbers.
    for (std::size_t k = 0; k < shape.versions; ++k) w.string(fmt::format("{:04}{:04}", n % 10000, k % 10000));
    w.end_array();
    w.key("game_versions");
    w.begin_array();
    // Ten patch numbers to a minor version: `k` 13 gives `1.17.3`.
    for (std::size_t k = 0; k < shape.game_versions; ++k) w.string(fmt::format("1.{}.{}", 16 + k / 10, k % 10));
    w.end_array();
    w.key("loaders");
    w.begin_array();
    for (const char* l : {"fabric", "quilt"}) w.string(l);
    w.end_array();
    w.key("gallery");
    w.begin_array();
    for (std::size_t k = 0; k < shape.gallery; ++k) {
        const std::string image = fmt::format("https://cdn.modrinth.com/data/{}/images/{:040}", id, k);
        w.begin_object();
        text("url", image + "_350.webp");
        text("raw_url", image + ".png");
        w.key("featured");
        w.boolean(k == 0);
        text("title", "Before and after");
        text("description", "Frame times in a busy village at 32 chunks, with the default settings on a mid-range laptop.");
        text("created", "2023-05-01T12:00:00.000000Z");
        w.key("ordering");
        w.number(std::uint64_t{k});
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

// The ids become a compact JSON array that is then percent-encoded, so their order is part of the
// target: `AA` and `B B` give `?ids=%5B%22AA%22%2C%22B%20B%22%5D`. This helper uses the program's
// own encoder; the literal target in EachOperationSendsItsExactRequest fixes the spelling
// independently.
std::string projects_target(const std::vector<std::string>& ids) {
    return "/v2/projects?ids=" + url::percent_encode(json::to_compact(ids));
}

struct ModrinthClientTest : ::testing::Test {
    Runtime rt;  // outlives the client's transfers
    FakeServer server;
    // Has to stand above `http`: members are initialized from top to bottom, and the initializer
    // of `http` runs make_http(), which copies this pointer.
    std::shared_ptr<Pauses> pauses = std::make_shared<Pauses>();
    std::shared_ptr<AsyncSemaphore> limiter = std::make_shared<AsyncSemaphore>(kModrinthPermits);
    Downloader http = make_http();

    Downloader make_http() {
        // A copy of what http_client() points to, so the replaced sleep stays with this fixture.
        auto d = *http_client();
        d.sleep = [p = pauses](std::chrono::milliseconds x) { return recorded_pause(p, x); };
        return d;
    }
    // A client with a token of its own, so one request can be abandoned alone.
    ModrinthClient client(CancellationToken token = CancellationToken()) {
        // The copy keeps the recorded pause and gets its own token, while the limiter is the same
        // object for each client. An abandoned request must therefore hand its permit back to the
        // pool the others wait on.
        Downloader d = http;
        d.cancel = std::move(token);
        return ModrinthClient{server.url("/v2"), d, limiter};
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.target);
        return out;
    }
};

// A whole number, with blanks around it and one leading plus allowed, is taken up to 10; other
// text, or no header, gives 1. Zero is a valid number and stays 0. The number has to fit 64 bits:
// 18446744073709551615 still does and is capped to 10, one more does not and gives 1.
TEST(RetryAfterTest, PauseInWholeSecondsCappedAtTen) {
    struct Case {
        std::optional<std::string> header;
        long seconds;
    };
    const Case cases[] = {
        {"3", 3},   {"120", 10}, {" 5 ", 5}, {"+5", 5}, {"\t7\t", 7}, {"0", 0}, {"25", 10},
        {std::nullopt, 1}, {"-5", 1}, {"-1", 1}, {"5.5", 1}, {"abc", 1}, {"+", 1}, {"", 1}, {"  ", 1},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1}, {"18446744073709551616", 1}, {"18446744073709551615", 10},
        {"3\xC3\xA9", 1}, {"++3", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        Headers h;
        if (c.header) h.emplace_back("Retry-After", *c.header);
        EXPECT_EQ(retry_after_seconds(h).count(), c.seconds);
    }
}

// Works on bytes, not on characters: é is C3 A9 in UTF-8 and becomes two escapes. A space becomes
// %20 and a plus %2B, so neither can be confused under the form rule that reads a plus as a space.
TEST(PercentEncodeTest, OnlyUnreservedBytesPassUnchanged) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" ", "%20"},
        {"/", "%2F"},
        {"\xC3\xA9", "%C3%A9"},
        {"AZaz09-._~", "AZaz09-._~"},
        {R"(["fabric"])", "%5B%22fabric%22%5D"},
        {"a+b&c=d?e#f%", "a%2Bb%26c%3Dd%3Fe%23f%25"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url::percent_encode(in), out) << in;
}

// The targets are written out in full instead of being built with the program's encoder, so the
// order of the parameters and each escape are fixed here.
TEST_F(ModrinthClientTest, EachOperationSendsItsExactRequest) {
    server.on("GET", "/v2/search?query=sodium%20extra&facets=%5B%5B%22project_type%3Amod%22%5D%2C%5B%22categories%3Afabric%22%5D%2C%5B%22versions%3A1.21.1%22%5D%5D&index=relevance&offset=48&limit=24",
              Reply::ok(R"({"hits":[],"total_hits":0,"offset":48})"));
    // A category adds a fourth group of its own to the facets, after the project type, the loader
    // and the game version.
    server.on("GET", "/v2/search?query=&facets=%5B%5B%22project_type%3Amod%22%5D%2C%5B%22categories%3Afabric%22%5D%2C%5B%22versions%3A1.21.1%22%5D%2C%5B%22categories%3Aoptimization%22%5D%5D&index=downloads&offset=0&limit=24",
              Reply::ok(R"({"hits":[],"total_hits":0,"offset":0})"));
    server.on("GET", "/v2/search?query=&facets=%5B%5B%22project_type%3Amod%22%5D%2C%5B%22categories%3Afabric%22%5D%2C%5B%22versions%3A1.21.1%22%5D%2C%5B%22categories%3A%22%5D%5D&index=downloads&offset=0&limit=24",
              Reply::ok(R"({"hits":[],"total_hits":0,"offset":0})"));
    server.on("GET", "/v2/projects?ids=%5B%22AA%22%2C%22B%20B%22%5D", Reply::ok("[]"));
    // The slash of `a b/c` is sent as %2F, which keeps the project one segment of the path.
    server.on("GET", versions_target("a%20b%2Fc"), Reply::ok("[]"));
    server.on("GET", "/v2/version/v%2F1", Reply::ok(version_json("v/1", "")));
    server.on("POST", "/v2/version_files", Reply::ok("{}"));
    server.on("POST", "/v2/version_files/update", Reply::ok("{}"));

    auto c = client();
    // Each call is finished before the next begins, so the log is in the order of the calls and
    // its entries 6 and 7 are the two POST requests.
    ASSERT_TRUE(rt.block_on(search_projects(c, "sodium extra", "1.21.1", "relevance", std::nullopt, 48)).ok());
    ASSERT_TRUE(rt.block_on(search_projects(c, "", "1.21.1", "downloads", "optimization", 0)).ok());
    ASSERT_TRUE(rt.block_on(search_projects(c, "", "1.21.1", "downloads", "", 0)).ok());
    ASSERT_TRUE(rt.block_on(projects_by_ids(c, {"AA", "B B"})).ok());
    ASSERT_TRUE(rt.block_on(project_versions(c, "a b/c", "1.21.1", "fabric")).ok());
    ASSERT_TRUE(rt.block_on(version_by_id(c, "v/1")).ok());
    ASSERT_TRUE(rt.block_on(versions_by_hashes(c, {"bb", "aa"})).ok());
    ASSERT_TRUE(rt.block_on(latest_versions_by_hashes(c, {"bb", "aa"}, "fabric", "1.21.1")).ok());

    auto log = server.requests();
    ASSERT_EQ(log.size(), 8u);
    // The bodies are compared as text, so the order of the keys counts, and the hashes go out in
    // the order given, `bb` before `aa`, not sorted.
    EXPECT_EQ(log[6].body, R"({"algorithm":"sha1","hashes":["bb","aa"]})");
    EXPECT_EQ(log[7].body, R"({"algorithm":"sha1","game_versions":["1.21.1"],"hashes":["bb","aa"],"loaders":["fabric"]})");
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(log[i].target);
        if (i >= 6) EXPECT_EQ(log[i].header("Content-Type"), "application/json");
        else EXPECT_EQ(log[i].header("Content-Type"), std::nullopt);
    }
}

// The ids of a large import, as records of real size: in one answer they
// pass the cap, so they go in batches whose answers stay well below it, each
// in the order asked. Shapes after real projects: a small library, a typical
// mod, a popular one, one with over a thousand versions, one with a long
// illustrated page; then the largest the API allows.
TEST_F(ModrinthClientTest, ProjectRecordsOfRealSizeGoInBatchesThatFitTheCap) {
    const ProjectShape shapes[] = {
        {1'500, 15, 10, 0}, {6'000, 60, 25, 4}, {12'000, 250, 45, 6}, {4'000, 1'500, 90, 0}, {40'000, 120, 40, 20}};
    const ProjectShape largest{65'536, 2'000, 120, 32};
    constexpr std::size_t kProjects = 400;
    std::vector<std::string> ids;
    std::map<std::string, std::string> records;
    std::size_t all_bytes = 2;
    for (std::size_t n = 0; n < kProjects; ++n) {
        ids.push_back(fmt::format("P{:07}", n));
        records[ids.back()] = project_record(ids.back(), n, shapes[n % std::size(shapes)]);
        all_bytes += records[ids.back()].size() + 1;
    }
    const std::size_t largest_bytes = project_record("Pmaximum", 0, largest).size();
    std::cout << "[ figures  ] " << kProjects << " records: " << all_bytes << " bytes in one answer; the largest record: "
              << largest_bytes << " bytes; " << kProjectsPerRequest << " of it: " << kProjectsPerRequest * largest_bytes
              << " bytes; cap " << kMaxModrinthAnswerBytes << "\n";
    // A check on the test itself: if all the records fitted into one answer, passing below would
    // say nothing about batches.
    EXPECT_GT(all_bytes, kMaxModrinthAnswerBytes) << "one answer for all would be refused";
    // The product leaves out the commas and brackets of the array; the quarter of the cap kept
    // free covers them.
    EXPECT_LT(kProjectsPerRequest * largest_bytes, kMaxModrinthAnswerBytes * 3 / 4) << "a batch of the largest fits";

    std::mutex mu;
    std::vector<std::size_t> answer_bytes;
    for (std::size_t first = 0; first < kProjects; first += kProjectsPerRequest) {
        const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                             ids.begin() + static_cast<std::ptrdiff_t>(std::min(first + kProjectsPerRequest, kProjects)));
        // The handler copies `batch`, which ends with this pass of the loop; the other names are
        // captured by reference and live until block_on has returned. The target spells out the
        // ids, so it fits a client that groups and orders them in just this way.
        server.on_call("GET", projects_target(batch), [&, batch](const test::LoggedRequest&) {
            std::string answer = "[";
            // The size is 1 while the answer is just the bracket, which puts a comma before each
            // record but the first. `at` only reads the map, so handlers can share `records`
            // without the lock.
            for (const auto& id : batch) answer += (answer.size() > 1 ? "," : "") + records.at(id);
            answer += "]";
            std::lock_guard l(mu);
            answer_bytes.push_back(answer.size());
            return Reply::ok(std::move(answer));
        });
    }
    auto metas = rt.block_on(projects_by_ids(client(), ids));
    ASSERT_TRUE(metas.ok()) << metas.error().message();
    ASSERT_EQ(metas->size(), kProjects);
    // Batches may be answered in a different order than they were asked; the result must follow
    // the ids.
    for (std::size_t n = 0; n < kProjects; ++n) EXPECT_EQ((*metas)[n].id, ids[n]);
    // Division rounded up: with 150 ids to a request, for instance, 400 ids would make (400 + 149)
    // / 150 = 3 requests.
    EXPECT_EQ(server.requests().size(), (kProjects + kProjectsPerRequest - 1) / kProjectsPerRequest);
    for (std::size_t bytes : answer_bytes) EXPECT_LE(bytes, kMaxModrinthAnswerBytes);
}

// The first batch in the order of the ids that fails is the result, whichever
// batch in flight ends first. Once a batch has failed no further batch starts:
// when the others fail too, every batch that ends stops the rest, so none
// beyond the first `kModrinthPermits` ever starts. When the others succeed,
// how many of them start before the failure lands is a matter of timing; each
// is asked once at most.
TEST_F(ModrinthClientTest, AFailedBatchFailsTheProjectsAndStartsNoMore) {
    struct Case {
        const char* what;
        Reply others;
        std::size_t most_batches;
    };
    // Two more batches than permits, so some have to wait and can be stopped before they start.
    const std::size_t batches = kModrinthPermits + 2;
    // The others fail with 503 and the first with 500, so the status in the result tells whose
    // failure was returned. `[]` is an accepted answer: a batch may come back with fewer records
    // than ids.
    const Case cases[] = {
        {"the others succeed", Reply::ok("[]"), batches},
        {"the others fail too", Reply::status_code(503), kModrinthPermits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer api;
        std::vector<std::string> ids;
        for (std::size_t n = 0; n < kProjectsPerRequest * batches; ++n) ids.push_back(fmt::format("P{:07}", n));
        std::vector<std::string> targets;
        for (std::size_t first = 0; first < ids.size(); first += kProjectsPerRequest) {
            targets.push_back(projects_target({ids.begin() + static_cast<std::ptrdiff_t>(first),
                                               ids.begin() + static_cast<std::ptrdiff_t>(first + kProjectsPerRequest)}));
            api.on("GET", targets.back(), first == 0 ? Reply::status_code(500) : c.others);
        }
        auto metas = rt.block_on(projects_by_ids(ModrinthClient{api.url("/v2"), http, limiter}, ids));
        ASSERT_FALSE(metas.ok());
        EXPECT_TRUE(metas.error().is(CoreError::Kind::HttpStatus));
        // The 500 belongs to the first ids and wins even when a 503 arrives before it. It is not
        // resent, so its target is counted once.
        EXPECT_EQ(metas.error().status(), 500);
        EXPECT_EQ(api.count(targets[0]), 1u);
        const auto asked = api.targets_since(0);
        EXPECT_LE(asked.size(), c.most_batches);
        for (const auto& target : asked) {
            const auto at = std::find(targets.begin(), targets.end(), target);
            ASSERT_NE(at, targets.end()) << target;
            // With four permits and the others failing, targets 0 to 3 may appear; 4 and 5 must
            // not be sent.
            EXPECT_LT(static_cast<std::size_t>(at - targets.begin()), c.most_batches) << target;
            EXPECT_EQ(std::count(asked.begin(), asked.end(), target), 1) << target;
        }
        // The failure must leave no permit taken; the next case runs against the same limiter.
        EXPECT_EQ(limiter->available(), kModrinthPermits);
    }
}

// An empty list is a valid input with an empty result, so callers need no check of their own
// before they ask.
TEST_F(ModrinthClientTest, EmptyListsAnswerEmptyWithoutARequest) {
    auto c = client();
    auto metas = rt.block_on(projects_by_ids(c, {}));
    auto by_hash = rt.block_on(versions_by_hashes(c, {}));
    auto latest = rt.block_on(latest_versions_by_hashes(c, {}, "fabric", "1.21.1"));
    ASSERT_TRUE(metas.ok() && by_hash.ok() && latest.ok());
    EXPECT_TRUE(metas->empty() && by_hash->empty() && latest->empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModrinthClientTest, RateLimitsAreWaitedOutAndOtherFailuresEndAtOnce) {
    struct Case {
        const char* what;
        std::vector<Reply> replies;
        std::optional<int> status;  // none: the answer is read
        std::string code;
        std::size_t sends;
        std::vector<std::chrono::milliseconds> pauses;
    };
    const auto tooMany = [](std::optional<std::string> after) {
        Reply r = Reply::status_code(429, "slow down");
        if (after) r = std::move(r).header("Retry-After", *after);
        return r;
    };
    std::vector<Case> cases;
    // At most three sends, with a pause between one and the next: 3s, then 120 cut to 10s. The
    // third 429 ends the request, so its Retry-After of 1 is not waited for and there are two
    // pauses.
    cases.push_back({"three 429 in a row", {tooMany("3"), tooMany("120"), tooMany("1")}, 429, "network", 3, {3s, 10s}});
    cases.push_back({"a 429 then the answer", {tooMany(std::nullopt), Reply::ok("[]")}, std::nullopt, "", 2, {1s}});
    cases.push_back({"Retry-After 0 resends at once", {tooMany("0"), Reply::ok("[]")}, std::nullopt, "", 2, {0s}});
    // The good answer queued behind the 503 is there to catch a retry: a second send would succeed
    // and the case would fail.
    cases.push_back({"a 503 is not retried", {Reply::status_code(503), Reply::ok("[]")}, 503, "network", 1, {}});
    cases.push_back({"a 404", {Reply::status_code(404)}, 404, "not_found", 1, {}});
    cases.push_back({"another 4xx", {Reply::status_code(400)}, 400, "invalid_data", 1, {}});

    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A project of its own gives each case its own target, so the counts on the shared server
        // start at zero.
        const std::string project = "p" + std::to_string(n++);
        server.on_sequence("GET", versions_target(project), c.replies);
        {
            std::lock_guard l(pauses->mu);
            pauses->seen.clear();
        }
        test::LogCapture logs;
        auto r = rt.block_on(project_versions(client(), project, "1.21.1", "fabric"));
        EXPECT_EQ(server.count(versions_target(project)), c.sends);
        EXPECT_EQ(pauses->all(), c.pauses);
        auto warnings = logs.warnings();
        // One warning for each pause, and none for the 429 that ends the request. The loop reads
        // `c.pauses[i]`, so the sizes must agree first.
        ASSERT_EQ(warnings.size(), c.pauses.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_NE(warnings[i].find("corv_core::mods::modrinth: Modrinth rate limit hit, waiting"), std::string::npos);
            EXPECT_NE(warnings[i].find("attempt=" + std::to_string(i + 1)), std::string::npos) << warnings[i];
            // The log gives the wait after the cap: for a Retry-After of 120 it must say wait=10s.
            EXPECT_NE(warnings[i].find("wait=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.pauses[i]).count()) + "s"),
                      std::string::npos) << warnings[i];
        }
        if (!c.status) {
            EXPECT_TRUE(r.ok()) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(CoreError::Kind::HttpStatus));
        EXPECT_EQ(r.error().status(), *c.status);
        EXPECT_EQ(r.error().url(), server.url(versions_target(project)));
        // The same error kind gives different codes by status: 404 is `not_found`, 400 is
        // `invalid_data`, 429 and 503 are `network`.
        EXPECT_EQ(r.error().code(), c.code);
    }
}

// These answers come with a success status, so the failure lies in the body and the kind is
// Network, not HttpStatus. Nothing is salvaged: text after a complete array refuses it, and one
// record without its required fields refuses the whole list.
TEST_F(ModrinthClientTest, BodiesThatAreNotTheExpectedRecordAreNetworkErrors) {
    server.on("GET", versions_target("html"), Reply::ok("<html><body>maintenance</body></html>"));
    server.on("GET", versions_target("trailing"), Reply::ok("[] []"));
    server.on("GET", "/v2/version/list", Reply::ok("[" + version_json("a", "") + "]"));
    server.on("GET", versions_target("one-bad"), Reply::ok("[" + version_json("a", "") + R"(,{"id":"b"}])"));
    auto c = client();
    std::vector<Result<std::vector<ProjectVersion>>> lists;
    for (const char* p : {"html", "trailing", "one-bad"}) lists.push_back(rt.block_on(project_versions(c, p, "1.21.1", "fabric")));
    auto single = rt.block_on(version_by_id(c, "list"));
    for (const auto& r : lists) {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(CoreError::Kind::Network)) << r.error().debug();
    }
    ASSERT_FALSE(single.ok());
    EXPECT_TRUE(single.error().is(CoreError::Kind::Network)) << single.error().debug();
    // A list is the array form of a version: its first element must be the id.
    EXPECT_NE(single.error().message().find("error decoding response body: invalid type: map, expected a string"),
              std::string::npos)
        << single.error().message();
}

TEST_F(ModrinthClientTest, VersionsComeNewestFirstAndLatestReleaseSkipsPreReleases) {
    // The answer is out of order on purpose. `tie1` and `tie2` share a date and must keep the
    // order they came in, so the sort has to be stable; the version without a date goes last.
    server.on("GET", versions_target("dated"),
              Reply::ok("[" + version_json("jan", "2024-01-01T00:00:00Z") + "," + version_json("undated", "") + "," +
                        version_json("mar", "2024-03-01T00:00:00Z") + "," + version_json("apr30", "2024-04-30T00:00:00Z") +
                        "," + version_json("tie1", "2024-02-02T00:00:00Z") + "," +
                        version_json("may1", "2024-05-01T00:00:00Z") + "," + version_json("tie2", "2024-02-02T00:00:00Z") +
                        "]"));
    // The newest is a beta and the oldest release stands first, so neither taking the newest
    // version nor taking the first release in the answer gives `mid-release`.
    server.on("GET", versions_target("mixed"),
              Reply::ok("[" + version_json("old-release", "2024-01-01", "release") + "," +
                        version_json("new-beta", "2024-06-01", "beta") + "," +
                        version_json("mid-release", "2024-03-01", "release") + "]"));
    server.on("GET", versions_target("prerelease"),
              Reply::ok("[" + version_json("b", "2024-06-01", "beta") + "," + version_json("a", "2024-05-01", "alpha") + "]"));
    auto c = client();

    auto dated = rt.block_on(project_versions(c, "dated", "1.21.1", "fabric"));
    ASSERT_TRUE(dated.ok());
    std::vector<std::string> ids;
    for (const auto& v : *dated) ids.push_back(v.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"may1", "apr30", "mar", "tie1", "tie2", "jan", "undated"}));

    // latest_release takes no loader; the request it sends must be the one for Fabric, since the
    // target set up above names that loader.
    auto mixed = rt.block_on(latest_release(c, "mixed", "1.21.1"));
    ASSERT_TRUE(mixed.ok());
    EXPECT_EQ(mixed->id, "mid-release");

    // With pre-releases alone there is no fallback to the newest of them: the call fails, and the
    // error names the project and the game version.
    auto none = rt.block_on(latest_release(c, "prerelease", "1.21.1"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "mods error: no stable release of prerelease for Minecraft 1.21.1");
    EXPECT_EQ(none.error().code(), "mods");
}

// Starts a version list request on a thread of its own.
std::future<Result<std::vector<ProjectVersion>>> start(Runtime& rt, ModrinthClient c, std::string project) {
    // launch::async forces a thread at once; a deferred task would run at get(), after the test
    // had waited in vain for its request. The runtime is captured by reference and outlives the
    // future, whose destructor waits for the thread, so a held answer has to be released or
    // cancelled before the future goes.
    return std::async(std::launch::async, [&rt, c = std::move(c), project = std::move(project)] {
        return rt.block_on(project_versions(c, project, "1.21.1", "fabric"));
    });
}

TEST_F(ModrinthClientTest, FourInFlightAndTheRestServedInTheOrderTheyAsked) {
    // Ten requests against four permits: p0 to p3 go out, p4 to p9 wait.
    constexpr int kRequests = 10;
    std::vector<std::shared_ptr<Gate>> gates;
    for (int i = 0; i < kRequests; ++i) {
        gates.push_back(std::make_shared<Gate>());
        Reply held = Reply::ok("[]");
        held.hold = gates.back();
        server.on("GET", versions_target("p" + std::to_string(i)), held);
    }
    std::vector<std::future<Result<std::vector<ProjectVersion>>>> running;
    // Started one at a time, so the order in which they ask is known.
    for (int i = 0; i < kRequests; ++i) {
        running.push_back(start(rt, client(), "p" + std::to_string(i)));
        // Waits for the effect of each start before the next one. The first four show up at the
        // server; from i = 4 on the request shows up as a waiter, i - 3 of them in all: 1 after
        // p4, 6 after p9.
        if (i < 4) ASSERT_TRUE(server.wait_for_requests(i + 1));
        else ASSERT_TRUE(eventually([&] { return limiter->waiters() == static_cast<std::size_t>(i - 3); }));
    }
    EXPECT_EQ(server.requests().size(), 4u);
    // Each answer lets exactly the oldest waiter through.
    for (int i = 0; i < kRequests; ++i) {
        // Opening gate i ends request i and hands its permit to p(i + 4): after gate 0 the server
        // has 5 requests and the last is p4, after gate 5 it has 10 and the last is p9. From i = 6
        // on nobody is waiting.
        gates[i]->open();
        if (i + 4 < kRequests) {
            ASSERT_TRUE(server.wait_for_requests(i + 5));
            EXPECT_EQ(server.requests().back().target, versions_target("p" + std::to_string(i + 4)));
        }
    }
    for (auto& f : running) EXPECT_TRUE(f.get().ok());
    // The bound as the server saw it over the whole run, not just at the moments the test looked.
    EXPECT_EQ(server.peak_in_flight(), 4u);
    std::vector<std::string> expected;
    for (int i = 0; i < kRequests; ++i) expected.push_back(versions_target("p" + std::to_string(i)));
    EXPECT_EQ(targets(), expected);
    EXPECT_EQ(limiter->available(), kModrinthPermits);
}

TEST_F(ModrinthClientTest, ARequestPausingAfterA429KeepsItsPermit) {
    pauses->hold = true;
    server.on_sequence("GET", versions_target("limited"), {Reply::status_code(429).header("Retry-After", "2"), Reply::ok("[]")});
    std::vector<std::shared_ptr<Gate>> gates;
    for (int i = 0; i < 4; ++i) {
        gates.push_back(std::make_shared<Gate>());
        Reply held = Reply::ok("[]");
        held.hold = gates.back();
        server.on("GET", versions_target("h" + std::to_string(i)), held);
    }
    std::vector<std::future<Result<std::vector<ProjectVersion>>>> running;
    running.push_back(start(rt, client(), "limited"));
    // By now the request has had its 429 and is pausing, so the next starts show whether it still
    // holds a permit.
    ASSERT_TRUE(eventually([&] { return pauses->all().size() == 1; }));
    for (int i = 0; i < 3; ++i) {
        running.push_back(start(rt, client(), "h" + std::to_string(i)));
        ASSERT_TRUE(server.wait_for_requests(i + 2));
    }
    // The fifth request. If the pause had given up its permit, h3 would go straight to the server;
    // it must become a waiter.
    running.push_back(start(rt, client(), "h3"));
    ASSERT_TRUE(eventually([&] { return limiter->waiters() == 1; }));
    EXPECT_EQ(server.count(versions_target("h3")), 0u);

    // The pause ends: the resend goes out, and only its end frees the permit.
    pauses->release.cancel();
    // The gates of h0 to h2 are still closed, so the permit that lets h3 through can come from
    // `limited` alone, once its resend is answered.
    ASSERT_TRUE(eventually([&] { return server.count(versions_target("h3")) == 1; }));
    EXPECT_EQ(server.count(versions_target("limited")), 2u);
    for (auto& g : gates) g->open();
    for (auto& f : running) EXPECT_TRUE(f.get().ok());
}

TEST_F(ModrinthClientTest, AbandonedRequestsGiveTheirPermitBackWhereverTheyWait) {
    // This test does not cancel `release`, so the pause of `pausing` ends only through that
    // request's own token.
    pauses->hold = true;
    // Three holders, each abandoned at a different stage: waiting for its
    // answer, pausing after a 429, and the fourth permit held by a request
    // whose answer is held; a waiter for a permit is abandoned too.
    auto answer_gate = std::make_shared<Gate>();
    // The gate of this answer is not opened in the test, so `awaiting-answer` can end only by
    // being cancelled.
    Reply held = Reply::ok("[]");
    held.hold = answer_gate;
    server.on("GET", versions_target("awaiting-answer"), held);
    server.on("GET", versions_target("pausing"), Reply::status_code(429).header("Retry-After", "5"));
    auto other_gate = std::make_shared<Gate>();
    Reply other = Reply::ok("[]");
    other.hold = other_gate;
    for (const char* p : {"steady1", "steady2"}) server.on("GET", versions_target(p), other);
    server.on("GET", versions_target("queued"), Reply::ok("[]"));
    server.on("GET", versions_target("after"), Reply::ok("[]"));

    CancellationToken stop_answer, stop_pause, stop_queued;
    auto awaiting = start(rt, client(stop_answer), "awaiting-answer");
    ASSERT_TRUE(server.wait_for_requests(1));
    auto pausing = start(rt, client(stop_pause), "pausing");
    ASSERT_TRUE(eventually([&] { return pauses->all().size() == 1; }));
    auto steady1 = start(rt, client(), "steady1");
    auto steady2 = start(rt, client(), "steady2");
    ASSERT_TRUE(server.wait_for_requests(4));
    auto queued = start(rt, client(stop_queued), "queued");
    ASSERT_TRUE(eventually([&] { return limiter->waiters() == 1; }));
    // Stands behind `queued` on purpose: if the cancelled waiter kept its place in the queue, the
    // next free permit would be due to it and not to `after`.
    auto after = start(rt, client(), "after");
    ASSERT_TRUE(eventually([&] { return limiter->waiters() == 2; }));

    // The abandoned waiter leaves the queue and never reaches the server.
    stop_queued.cancel();
    // Returns although no permit has come free: the cancellation itself ends the wait.
    auto q = queued.get();
    ASSERT_FALSE(q.ok());
    EXPECT_TRUE(q.error().is(CoreError::Kind::Cancelled));
    EXPECT_EQ(limiter->waiters(), 1u);

    // Abandoning the one waiting for its answer lets the next waiter in.
    stop_answer.cancel();
    EXPECT_TRUE(awaiting.get().error().is(CoreError::Kind::Cancelled));
    // The steady answers are still held and the pause still lasts, so the permit `after` gets is
    // the one from `awaiting-answer`.
    ASSERT_TRUE(eventually([&] { return server.count(versions_target("after")) == 1; }));
    EXPECT_TRUE(after.get().ok());

    // Abandoning the pausing one frees its permit: all four are free once the
    // held answers are given.
    stop_pause.cancel();
    EXPECT_TRUE(pausing.get().error().is(CoreError::Kind::Cancelled));
    // The cancelled pause is not followed by a resend, so the 429 stays the one request for this
    // target.
    EXPECT_EQ(server.count(versions_target("pausing")), 1u);
    other_gate->open();
    EXPECT_TRUE(steady1.get().ok());
    EXPECT_TRUE(steady2.get().ok());
    // Polled, so the test does not rely on the permits being back at the very moment the results
    // are.
    EXPECT_TRUE(eventually([&] { return limiter->available() == kModrinthPermits; }));
    // Checked at the end, when a free permit would long have let the request through.
    EXPECT_EQ(server.count(versions_target("queued")), 0u);
}

}  // namespace
}  // namespace corv::modrinth
