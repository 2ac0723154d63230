// The shared HTTP client against a loopback server: settings, time-outs,
// redirects, JSON requests and cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdlib>
#include <unistd.h>

#include "core/net/download.hpp"
#include "core/net/http_client.hpp"
#include "core/net/json_request.hpp"
#include "core/net/redirect.hpp"
#include "core/runtime/runtime.hpp"
#include "core/version.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

struct Doc {
    std::string name;
    int count = 0;
};

}  // namespace

template <>
struct corv::json::Record<Doc> {
    static constexpr std::string_view name = "Doc";
    static constexpr auto fields = std::make_tuple(required("name", &Doc::name), required("count", &Doc::count));
};

namespace corv {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;

constexpr auto kGuard = 60s;
// The cap the tests' small documents are read under.
constexpr std::uint64_t kDocCap = 1u << 20;

ClientOptions quick(std::chrono::milliseconds read_timeout = 2s) {
    ClientOptions o;
    o.read_timeout = read_timeout;
    return o;
}

struct HttpTest : ::testing::Test {
    Runtime rt;  // first in, last out: it outlives the client's transfers
    FakeServer server;
    Downloader d = *http_client(quick());

    Result<Response> send(Request r) { return rt.block_on(d.client.send(std::move(r), kDocCap)); }
    Result<Response> get(const std::string& target) { return send(Request::get(server.url(target))); }
};

TEST_F(HttpTest, EveryRequestCarriesTheUserAgent) {
    server.on("GET", "/a", Reply::ok("a"));
    server.on("POST", "/b", Reply::ok("b"));
    ASSERT_TRUE(get("/a").ok());
    ASSERT_TRUE(send(Request::post(server.url("/b"), "{}", "application/json")).ok());
    test::TempDir dir;
    auto fetched = rt.block_on(download_with_retries(d, DownloadJob{server.url("/a"), dir / "a", {}, {}, dir.path()}));
    ASSERT_TRUE(fetched.ok()) << fetched.error().message();
    auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    const std::string agent = "CorvLauncher/" + std::string(corv::kLauncherVersion);
    for (const auto& r : log) EXPECT_EQ(r.header("user-agent").value_or(""), agent) << r.target;
    EXPECT_EQ(log[1].body, "{}");
    EXPECT_EQ(log[1].header("content-type").value_or(""), "application/json");
}

TEST_F(HttpTest, ResponsesCarryStatusHeadersAndBody) {
    server.on("GET", "/teapot", Reply::status_code(418, "short and stout").header("X-Kind", "pot"));
    auto r = get("/teapot");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 418);
    EXPECT_EQ(r->header("x-kind").value_or(""), "pot");
    EXPECT_EQ(r->body, "short and stout");
    EXPECT_EQ(r->url, server.url("/teapot"));
}

// Every address is fetched as the URL parser reads it, the parser that the
// checks before a request use: a backslash ends the host and the port, as it
// does in a browser, and is not sent on as part of them.
TEST_F(HttpTest, TheFirstAddressIsFetchedAsTheParserReadsIt) {
    server.on("GET", "/kettle", Reply::status_code(200, "boiled"));
    auto r = send(Request::get(server.url("") + "\\kettle"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body, "boiled");
    EXPECT_EQ(r->url, server.url("/kettle"));
}

TEST_F(HttpTest, ARefusedConnectionIsANetworkError) {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = probe.local_endpoint().port();
    probe.close();  // nothing listens there any more
    auto r = send(Request::get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Network);
    EXPECT_EQ(r.error().code(), "network");
}

std::uint16_t unused_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

TEST_F(HttpTest, AServerCertificateOutsideTheTrustStoreIsRefused) {
    // A real TLS server on loopback (openssl s_server) with a certificate the
    // system does not trust: the client must not talk to it.
    test::TempDir dir;
    test::ChildOptions quiet;
    quiet.cwd = dir.path();
    quiet.output = test::ChildOutput::null;
    test::Child make_cert = test::Child::start(
        "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    "key.pem", "-out", "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1"},
        quiet);
    ASSERT_EQ(make_cert.wait(std::chrono::seconds(60)).code, 0);
    auto port = unused_port();
    auto accept = "127.0.0.1:" + std::to_string(port);
    auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    test::Child server =
        test::Child::start("openssl", {"s_server", "-quiet", "-www", "-accept", accept, "-cert", cert, "-key", key});
    ASSERT_TRUE(server.started());
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        std::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        listening = !ec;
        if (!listening) usleep(20000);
    }
    ASSERT_TRUE(listening);
    auto r = send(Request::get("https://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Network);
    EXPECT_EQ(r.error().net_source().code, 60) << r.error().message();  // peer verification failed
}

// ---- the read time-out is an inactivity limit ----

struct TimeoutTest : HttpTest {
    TimeoutTest() { d = *http_client(quick(400ms)); }
};

TEST_F(TimeoutTest, AServerThatNeverAnswersTimesOut) {
    Reply silent;
    silent.stall_head = true;
    server.on("GET", "/silent", silent);
    auto r = get("/silent");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "network");
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

TEST_F(TimeoutTest, ABodyThatStallsTimesOut) {
    Reply stalling = Reply::ok(std::string(10000, 'x'));
    stalling.stall_after = 3000;
    server.on("GET", "/stall", stalling);
    auto r = get("/stall");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "network");
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

TEST_F(HttpTest, ATransferThatKeepsDeliveringNeverTimesOut) {
    // 30 bytes, one every 60 ms: twice the read limit in all, never silent
    // for long. There is no overall limit.
    d = *http_client(quick(900ms));
    Reply drip = Reply::ok(std::string(30, 'd'));
    drip.drip = 60ms;
    server.on("GET", "/drip", drip);
    auto r = get("/drip");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, std::string(30, 'd'));
}

TEST_F(HttpTest, ARequestMaySetAnOverallLimit) {
    Reply drip = Reply::ok(std::string(200, 'd'));
    drip.drip = 50ms;
    server.on("GET", "/long", drip);
    auto req = Request::get(server.url("/long"));
    req.timeout = 300ms;
    auto r = send(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "network");
}

// ---- redirects ----

TEST(RedirectPolicyTest, Table) {
    struct Case {
        const char* from;
        const char* to;
        unsigned hops_done;
        bool followed;
    } cases[] = {
        {"http://a.test/x", "http://a.test/y", 0, true},
        {"http://a.test/x", "https://b.test/y", 0, true},
        {"https://a.test/x", "https://b.test/y", 9, true},
        {"https://a.test/x", "http://a.test/y", 0, false},  // never a step down
        {"HTTPS://a.test/x", "Http://a.test/y", 0, false},  // schemes compare without case
        {"https://a.test/x", "ftp://a.test/y", 0, false},
        {"http://a.test/x", "file:///etc/passwd", 0, false},
        {"http://a.test/x", "http://a.test/y", 10, false},  // the eleventh hop
        {"https://a.test/x", " http://a.test/y", 0, false},  // spaces around a URL are no part of it
        {"https://a.test/x", "javascript:alert(1)", 0, false},
        {"http://a.test/x", "data:text/plain,x", 0, false},
        {"http://a.test/x", "http://[::1/", 0, false},  // not a URL
        {"http://a.test/x", "http://a.test:99999/", 0, false},
    };
    for (const auto& c : cases) {
        auto why = redirect_refusal(c.from, c.to, c.hops_done, 10);
        EXPECT_EQ(!why.has_value(), c.followed) << c.from << " -> " << c.to << " after " << c.hops_done;
    }
}

// Origins as the URL parser reads them: the default port written out or not,
// hosts in any of their spellings, and user information no part of it.
TEST(RedirectPolicyTest, SameOrigin) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://A.test/x", "https://a.test:443/y", true},
        {"https://a.test/x", "http://a.test/x", false},
        {"http://a.test:8080/", "http://a.test:8081/", false},
        {"http://a.test:80/", "http://a.test/", true},
        {"https://user:secret@a.test/", "https://a.test/", true},
        {"https://a.test/", "https://a.test@b.test/", false},
        {"http://a.test/", "http://a.test\\@b.test/", true},  // a backslash ends the host
        {"http://127.0.0.1/", "http://0x7f.1/", true},
        {"https://xn--bcher-kva.test/", "https://b\u00fccher.test/", true},
        {"file:///a", "file:///a", false},  // opaque origins match nothing
        {"no url", "no url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " ~ " << c.b;
    // The redirect goes where the checks looked.
    EXPECT_EQ(fetch_address("http://a.test\\@b.test/p q"), "http://a.test/@b.test/p%20q");
    EXPECT_EQ(fetch_address("HTTP://A.test:80/x"), "http://a.test/x");
}

void chain(FakeServer& server, int hops) {
    for (int i = 0; i < hops; ++i)
        server.on("GET", "/r" + std::to_string(i), Reply::redirect(302, "/r" + std::to_string(i + 1)));
    server.on("GET", "/r" + std::to_string(hops), Reply::ok("end of the chain"));
}

TEST_F(HttpTest, TenRedirectsAreFollowed) {
    chain(server, 10);
    auto r = get("/r0");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "end of the chain");
    EXPECT_EQ(r->url, server.url("/r10"));
}

TEST_F(HttpTest, AnEleventhRedirectIsRefused) {
    chain(server, 11);
    auto r = get("/r0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "network");
    EXPECT_NE(r.error().message().find("too many redirects"), std::string::npos) << r.error().message();
    EXPECT_EQ(server.count("/r11"), 0u);
}

TEST_F(HttpTest, ARedirectToAnotherSchemeIsRefused) {
    server.on("GET", "/away", Reply::redirect(301, "file:///etc/passwd"));
    auto r = get("/away");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "network");
}

TEST_F(HttpTest, A303TurnsAPostIntoAGetAnd307KeepsIt) {
    server.on("POST", "/form", Reply::redirect(303, "/result"));
    server.on("GET", "/result", Reply::ok("got"));
    server.on("POST", "/moved", Reply::redirect(307, "/again"));
    server.on("POST", "/again", Reply::ok("posted"));
    auto a = send(Request::post(server.url("/form"), "k=v", "application/x-www-form-urlencoded"));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->body, "got");
    auto b = send(Request::post(server.url("/moved"), "k=v", "application/x-www-form-urlencoded"));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->body, "posted");
    auto log = server.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[1].body, "");
    EXPECT_FALSE(log[1].header("content-type").has_value());
    EXPECT_EQ(log[3].method, "POST");
    EXPECT_EQ(log[3].body, "k=v");
}

TEST_F(HttpTest, CredentialsStayWithTheirOrigin) {
    FakeServer other;
    server.on("GET", "/same", Reply::redirect(302, "/landing"));
    server.on("GET", "/landing", Reply::ok("here"));
    server.on("GET", "/cross", Reply::redirect(302, other.url("/landing")));
    other.on("GET", "/landing", Reply::ok("there"));
    for (const char* target : {"/same", "/cross"}) {
        auto req = Request::get(server.url(target));
        req.headers.emplace_back("Authorization", "Bearer secret");
        ASSERT_TRUE(send(req).ok());
    }
    auto here = server.requests();
    ASSERT_EQ(here.size(), 3u);
    EXPECT_EQ(here[1].header("authorization").value_or(""), "Bearer secret");
    auto there = other.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_FALSE(there[0].header("authorization").has_value());
}

// ---- JSON requests ----

TEST_F(HttpTest, JsonRequestOutcomes) {
    server.on("GET", "/doc", Reply::ok(R"({"name":"x","count":3,"extra":true})"));
    server.on("GET", "/missing", Reply::status_code(404, R"({"name":"not it","count":0})"));
    server.on("GET", "/html", Reply::ok("<html><body>maintenance</body></html>"));
    server.on("GET", "/moved", Reply::redirect(301, "/doc"));
    server.on("GET", "/moved-missing", Reply::redirect(302, "/missing"));
    server.on("GET", "/nowhere", Reply::status_code(302, "no location"));
    server.on("GET", "/busy", Reply::status_code(503));
    server.on("GET", "/wrong-shape", Reply::ok(R"({"name":5})"));

    struct Case {
        const char* target;
        const char* code;  // "" for success
        std::uint16_t status;  // of an HttpStatus error
        std::size_t requests;  // made for the target itself
    } cases[] = {
        {"/doc", "", 0, 1},
        {"/missing", "not_found", 404, 1},
        {"/html", "network", 0, 1},
        {"/moved", "", 0, 1},
        {"/moved-missing", "not_found", 404, 1},
        {"/nowhere", "network", 302, 1},
        {"/busy", "network", 503, 1},  // not retried
        {"/wrong-shape", "network", 0, 1},
    };
    for (const auto& c : cases) {
        auto url = server.url(c.target);
        auto r = rt.block_on(get_json<Doc>(d, url, kDocCap));
        if (!*c.code) {
            ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().message();
            EXPECT_EQ(r->name, "x");
            EXPECT_EQ(r->count, 3);
        } else {
            ASSERT_FALSE(r.ok()) << c.target;
            EXPECT_EQ(r.error().code(), c.code) << c.target;
            if (c.status) {
                EXPECT_EQ(r.error().kind(), CoreError::Kind::HttpStatus) << c.target;
                EXPECT_EQ(r.error().status(), c.status) << c.target;
                EXPECT_EQ(r.error().url(), url) << c.target;  // the address asked for
            } else {
                EXPECT_EQ(r.error().kind(), CoreError::Kind::Network) << c.target;
            }
        }
        EXPECT_EQ(server.count(c.target), c.requests) << c.target;
    }
}

// A document that keeps trickling never trips the read time-out; its
// deadline ends it (two minutes by default, shorter here).
TEST_F(HttpTest, AJsonDocumentHasADeadlineBodyIncluded) {
    Reply drip = Reply::ok(R"({"name":"x","count":3})" + std::string(200, ' '));
    drip.drip = 50ms;
    server.on("GET", "/trickle", drip);
    auto r = rt.block_on(get_json<Doc>(d, server.url("/trickle"), kDocCap, 300ms));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "network");
}

TEST_F(HttpTest, AJsonRequestWithACancelledTokenSendsNothing) {
    server.on("GET", "/doc", Reply::ok(R"({"name":"x","count":3})"));
    d.cancel.cancel();
    auto r = rt.block_on(get_json<Doc>(d, server.url("/doc"), kDocCap));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "cancelled");
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(HttpTest, CancellingDropsARequestInFlightAndTheClientGoesOn) {
    Reply silent;
    silent.stall_head = true;
    server.on("GET", "/silent", silent);
    server.on("GET", "/doc", Reply::ok(R"({"name":"x","count":3})"));
    auto fut = std::async(std::launch::async, [&] { return rt.block_on(get_json<Doc>(d, server.url("/silent"), kDocCap)); });
    ASSERT_TRUE(server.wait_for_requests(1));
    d.cancel.cancel();
    ASSERT_EQ(fut.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(fut.get().error().code(), "cancelled");
    Downloader fresh{d.client, CancellationToken()};
    auto r = rt.block_on(get_json<Doc>(fresh, server.url("/doc"), kDocCap));
    ASSERT_TRUE(r.ok()) << r.error().message();
}

// A task parked on a transfer may hold the client itself, which then never
// ends on its own: shutting the client down ends its transfers (the task
// gets a network error while the runtime still runs), and later requests
// fail at once.
TEST_F(HttpTest, ShuttingTheClientDownEndsItsTransfersAndRefusesLaterOnes) {
    Reply silent;
    silent.stall_head = true;
    server.on("GET", "/silent", silent);
    server.on("GET", "/doc", Reply::ok(R"({"name":"x","count":3})"));
    Downloader patient = *http_client(quick(60s));
    auto fut = std::async(std::launch::async, [&] {
        return rt.block_on(get_json<Doc>(patient, server.url("/silent"), kDocCap));
    });
    ASSERT_TRUE(server.wait_for_requests(1));
    patient.client.shut_down();
    ASSERT_EQ(fut.wait_for(kGuard), std::future_status::ready);
    auto parked = fut.get();
    ASSERT_FALSE(parked.ok());
    EXPECT_EQ(parked.error().code(), "network");
    EXPECT_NE(parked.error().message().find("HTTP client shut down"), std::string::npos) << parked.error().message();
    auto later = rt.block_on(get_json<Doc>(patient, server.url("/doc"), kDocCap));
    ASSERT_FALSE(later.ok());
    EXPECT_NE(later.error().message().find("HTTP client shut down"), std::string::npos) << later.error().message();
    EXPECT_EQ(server.count("/doc"), 0u);
}

// A body is held to its request's cap while it arrives, whether its length
// is declared or not: past the cap the transfer is dropped and the request
// fails naming the address; a download refused so is not tried again and
// leaves no file.
TEST_F(HttpTest, BodiesAreCappedWhileTheyArrive) {
    constexpr std::uint64_t kCap = 64 * 1024;
    const std::string at_cap(kCap, 'a');
    server.on("GET", "/at-cap", Reply::ok(at_cap));
    server.on("GET", "/declared", Reply::ok(std::string(kCap + 1, 'b')));
    server.on("GET", "/streamed-at-cap", Reply::streamed(std::string(1024, 'c'), kCap / 1024));
    // 64 MiB without a declared length: far more than the cap lets through.
    server.on("GET", "/streamed", Reply::streamed(std::string(1 << 20, 'd'), 64));
    struct Case {
        const char* target;
        bool refused;
    } cases[] = {{"/at-cap", false}, {"/declared", true}, {"/streamed-at-cap", false}, {"/streamed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string url = server.url(c.target);
        auto r = rt.block_on(d.client.send(Request::get(url), kCap));
        if (!c.refused) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->body.size(), kCap);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(is_body_too_large(r.error()));
            EXPECT_EQ(r.error().code(), "network");
            EXPECT_EQ(r.error().message(), "network error: the answer from " + url + " is larger than 64 KiB");
        }

        test::TempDir dir;
        DownloadJob job{url, dir / "doc.json", {}, {}, dir.path()};
        job.max_bytes = kCap;
        const std::size_t before = server.count(c.target);
        auto fetched = rt.block_on(download_with_retries(d, job));
        EXPECT_EQ(fetched.ok(), !c.refused);
        EXPECT_EQ(server.count(c.target), before + 1) << "a body past the cap is not asked for again";
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, c.refused ? std::vector<std::string>{} : std::vector<std::string>{"doc.json"});
    }
}

}  // namespace
}  // namespace corv
