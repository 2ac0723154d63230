// The mode art cache and the `corv-art` scheme against a loopback launcher
// site: which URLs are art and how they are named, downloads with their
// limit and lock, and the scheme's answers to the page.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/modes/art_scheme.hpp"
#include "core/digest/digest.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/modes/art.hpp"
#include "core/modes/manifest.hpp"
#include "core/modes/signature.hpp"
#include "core/paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/modes_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corv::app::ArtResponse;
using corv::modes::ArtCache;
using corv::test::LogCapture;
using corv::test::ModesApp;
using corv::test::Reply;

// Builds the expected text through the same CoreError constructor as the code under test, so the
// cases can compare whole messages without spelling out what that constructor adds around them.
std::string invalid(const std::string& text) { return corv::CoreError::invalid_data(text).message(); }

TEST(ArtCache, WhichUrlsAreArtAndWhereTheyAreKept) {
    const ArtCache art{"/cache/art", corv::modes::art_base(*corv::url::parse("https://Launcher.Example.NET/v1/m.json"))};
    ASSERT_EQ(art.base, "https://launcher.example.net/");
    // An accepted row fills `stored_extension` and `mime` and leaves `error` empty; a refused row
    // fills `error` alone.
    struct Case {
        std::string url;
        std::string stored_extension;  // empty: refused with `error`
        std::string mime;
        std::string error;
    };
    const std::string site = "https://launcher.example.net/v1/art/";
    // In the accepted rows the extension is matched without regard to case, `jpeg` is stored as
    // `jpg`, and the query and fragment play no part in finding it: `logo.jpeg#x.svg` is a JPEG.
    // The host gets no such leniency. An upper-case host, a user name, the default port 443 or
    // `..` segments are refused even where a URL parser would reach the same site, because the URL
    // must already be written in its normal form.
    std::vector<Case> cases = {
        {site + "Mode.PNG", "png", "image/png", ""},
        {site + "logo.jpeg?v=2", "jpg", "image/jpeg", ""},
        {site + "logo.jpeg#x.svg", "jpg", "image/jpeg", ""},
        {site + "b.JPG", "jpg", "image/jpeg", ""},
        {site + "a.gif", "gif", "image/gif", ""},
        {site + "a.webp", "webp", "image/webp", ""},
        // The text after the last dot belongs to the host: not a picture.
        {site + "icon", "", "", "not a picture"},
        {site + "page.html", "", "", "not a picture"},
        {site + "vector.svg", "", "", "not a picture"},
        {site + "a.png.exe", "", "", "not a picture"},
        {site + "a.png/", "", "", "not a picture"},
        {"http://launcher.example.net/v1/art/a.png", "", "", "not launcher art"},
        {"https://LAUNCHER.example.net/v1/art/a.png", "", "", "not launcher art"},
        {"https://launcher.example.net.evil.test/a.png", "", "", "not launcher art"},
        {"https://launcher.example.net:8443/a.png", "", "", "not launcher art"},
        {"file:///etc/passwd.png", "", "", "not launcher art"},
        {"https://launcher.example.net/v1/art/../../a.png", "", "", "not launcher art"},
        {"https://launcher.example.net\\v1\\art\\a.png", "", "", "not launcher art"},
        {"https://player@launcher.example.net/v1/art/a.png", "", "", "not launcher art"},
        {"https://launcher.example.net:443/v1/art/a.png", "", "", "not launcher art"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto entry = corv::modes::art_cache_entry(art, c.url);
        if (c.stored_extension.empty()) {
            // This has to be an ASSERT: reading `error()` on the next line makes sense for a
            // failed result alone.
            ASSERT_FALSE(entry);
            EXPECT_EQ(entry.error().message(), invalid(c.url + ": " + c.error));
            continue;
        }
        ASSERT_TRUE(entry) << entry.error().message();
        // The name is the SHA-1 of the URL exactly as written, fragment included, followed by the
        // normalised extension. `logo.jpeg?v=2` is therefore kept as 40 hex digits and `.jpg`, and
        // nothing from the URL's own path reaches the file system.
        EXPECT_EQ(entry->path, fs::path("/cache/art") / (corv::sha1_hex(c.url) + "." + c.stored_extension));
        EXPECT_EQ(entry->mime, c.mime);
    }
    // The digest covers the query: a new query is a new picture.
    EXPECT_NE(corv::modes::art_cache_entry(art, site + "logo.jpeg?v=2")->path,
              corv::modes::art_cache_entry(art, site + "logo.jpeg?v=3")->path);
}

// The prune deletes the art folder's stale pictures and nothing else: a link
// in place of the art folder (or of `cache`) is removed as a link, a link
// inside it goes as a link, and the user's files behind them stay.
TEST(ArtCache, PruneNeverReachesThroughALink) {
    struct Case {
        const char* name;
        const char* linked;  // the folder replaced by a link to the user's folder, or ""
    };
    // The first two layouts swap a folder on the way to the art folder for a link; the last keeps
    // a real art folder and puts the links inside it.
    const Case cases[] = {{"cache/art is a link", "cache/art"}, {"cache is a link", "cache"}, {"links inside", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each layout gets its own temporary folder, so a link or file left by one row cannot
        // affect the next.
        corv::test::TempDir dir;
        const fs::path root = dir / "CorvLauncher";
        const ArtCache art{corv::art_cache_dir(root), "https://launcher.example.net/"};
        const fs::path user = dir / "user";
        // `art/0b.png` is the file at stake in both linked layouts. With `cache` linked to `user`,
        // or `cache/art` linked to `user/art`, the path of the art folder leads to `user/art`,
        // where a prune that followed the link would find a picture to delete.
        const std::vector<std::string> user_files = {"0a.png", "photo.jpg", "art/0b.png"};
        for (const auto& f : user_files) corv::test::write_file(user / f, "mine " + f);
        if (*c.linked != '\0') {
            // Creates the parent alone, since the link itself must take the last name: `cache` for
            // the `cache/art` row, just the root for the `cache` row.
            fs::create_directories((root / c.linked).parent_path());
            fs::create_directory_symlink(std::string(c.linked) == "cache" ? user : user / "art", root / c.linked);
        } else {
            // This plain stale file is the control: its removal shows that the prune did work in
            // this folder, so the surviving user files are not the result of a prune that did
            // nothing.
            corv::test::write_file(art.dir / "stale.png", "stale");
            fs::create_symlink(user / "0a.png", art.dir / "0a.png");
            fs::create_directory_symlink(user, art.dir / "folder");
        }

        // The empty list names no picture to keep, so every picture in the folder counts as stale.
        corv::modes::prune_art_cache(art, {});

        for (const auto& f : user_files) EXPECT_EQ(corv::test::read_file(user / f), "mine " + f) << f;
        if (*c.linked != '\0') {
            // `symlink_status` looks at the link itself. A plain `exists(path)` follows links and
            // would report a dangling one as gone, although it was still there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(root / c.linked))) << "the link itself goes";
        } else {
            EXPECT_FALSE(fs::exists(art.dir / "stale.png"));
            EXPECT_FALSE(fs::exists(fs::symlink_status(art.dir / "0a.png"))) << "a link to a file goes as a link";
            EXPECT_TRUE(fs::is_symlink(art.dir / "folder")) << "folders, linked or not, are left alone";
        }
    }
}

// A temporary is told by its form: one a killed write left goes, one being
// written stays; a stale picture whose name merely ends in ".part" is pruned
// like any other.
TEST(ArtCache, PruneTellsTemporariesByTheirForm) {
    corv::test::TempDir dir;
    corv::test::make_data_folder(dir / "CorvLauncher");
    const ArtCache art{corv::art_cache_dir(dir / "CorvLauncher"), "https://launcher.example.net/"};
    const fs::path stale = art.dir / "stale.part";
    // Takes the name a write to `a.png` would use, without starting a write. The file put there
    // below has the form of a temporary but no live holder, which is the state a killed write
    // leaves behind.
    const fs::path killed = corv::temporary_path_for(art.dir / "a.png");
    for (const auto& p : {stale, killed}) corv::test::write_file(p, "x");
    // `live` must stay in scope until the last check: it is the holder that tells this temporary
    // apart from the abandoned one.
    auto live = corv::TempEntry::create(art.dir / "b.png");
    ASSERT_TRUE(live);

    corv::modes::prune_art_cache(art, {});
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(live->path())) << "held by its writer";
}

// Runs the download to its end on the app's runtime while the test thread waits, so successive
// calls never overlap. The test of simultaneous requests has to spawn its own tasks for that
// reason.
corv::Result<corv::modes::ArtPicture> fetch(ModesApp& f, const std::string& url) {
    return f.runtime.block_on(corv::modes::fetch_mode_art(f.state->art, f.state->launcher.http.client, url));
}

TEST(ArtCache, DownloadsOnceAndKeepsThePicture) {
    ModesApp f(corv::modes::modes_public_key(), {});
    const std::string url = f.art_url("a.png");
    f.server.on("GET", "/v1/art/a.png", Reply::ok("png bytes"));

    auto first = fetch(f, url);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->bytes, "png bytes");
    EXPECT_EQ(first->mime, "image/png");
    const fs::path file = corv::modes::art_cache_entry(f.state->art, url)->path;
    EXPECT_EQ(corv::test::read_file(file), "png bytes");

    // The second call is answered from the file the first one wrote, which the request count of 1
    // below confirms.
    auto again = fetch(f, url);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, "png bytes");
    EXPECT_EQ(f.server.count("/v1/art/a.png"), 1u);

    // An unreadable cache file is a miss: a folder in its place is fetched
    // again, and the write that cannot replace it fails the request.
    const std::string blocked = f.art_url("blocked.png");
    f.server.on("GET", "/v1/art/blocked.png", Reply::ok("png bytes"));
    // The child `x` makes the folder at the picture's path non-empty, so it can neither be read as
    // a file nor be cleared away as an empty folder.
    fs::create_directories(corv::modes::art_cache_entry(f.state->art, blocked)->path / "x");
    auto refused = fetch(f, blocked);
    ASSERT_FALSE(refused);
    // The request count below shows that the picture was asked for, so the error comes from
    // storing it. A picture that cannot be stored is not handed to the caller either.
    EXPECT_EQ(refused.error().code(), "io");
    EXPECT_EQ(f.server.count("/v1/art/blocked.png"), 1u);
}

TEST(ArtCache, RefusalsCacheNothing) {
    ModesApp f(corv::modes::modes_public_key(), {});
    constexpr std::size_t kCap = corv::modes::kMaxArtBytes;
    // Pins the limit at 8 MiB (8 * 1024 * 1024), because the expected messages below spell the
    // number out. Changing the constant stops the build here instead of producing puzzling message
    // mismatches.
    static_assert(kCap == 8'388'608);
    // The limit is inclusive: a body of exactly `kCap` bytes is accepted, and the next reply, one
    // byte longer, is refused.
    f.server.on("GET", "/v1/art/exact.png", Reply::ok(std::string(kCap, 'p')));
    f.server.on("GET", "/v1/art/over.png", Reply::ok(std::string(kCap + 1, 'p')));
    // A length declared past the cap is refused on its head: this body never comes.
    Reply declared = Reply::ok("p").header("Content-Length", "1073741824");
    declared.stall_after = 0;
    f.server.on("GET", "/v1/art/declared.png", declared);
    // No length declared and no end: the transfer ends at the cap.
    f.server.on("GET", "/v1/art/endless.png", Reply::streamed(std::string(1 << 20, 'p'), std::size_t{1} << 20));
    f.server.on("GET", "/v1/art/gone.png", Reply::status_code(404, "not here"));
    f.server.on("GET", "/v1/art/page.html", Reply::ok("<script>alert(1)</script>"));

    auto exact = fetch(f, f.art_url("exact.png"));
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->bytes.size(), kCap);
    EXPECT_EQ(fs::file_size(corv::modes::art_cache_entry(f.state->art, f.art_url("exact.png"))->path), kCap);

    // `requests` tells apart the refusals made before and after asking the site. `page.html` is
    // turned down by its name and expects 0, although the site has a reply ready for it.
    struct Case {
        std::string name;
        std::string expected_message;
        std::size_t requests;
    };
    std::vector<Case> cases = {
        {"over.png", invalid(f.art_url("over.png") + ": more than 8388608 bytes"), 1},
        {"declared.png", invalid(f.art_url("declared.png") + ": more than 8388608 bytes"), 1},
        {"endless.png", invalid(f.art_url("endless.png") + ": more than 8388608 bytes"), 1},
        {"gone.png", corv::CoreError::http_status(f.art_url("gone.png"), 404).message(), 1},
        {"page.html", invalid(f.art_url("page.html") + ": not a picture"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = f.art_url(c.name);
        auto got = fetch(f, url);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.expected_message);
        EXPECT_EQ(f.server.count("/v1/art/" + c.name), c.requests);
    }
    // Only the accepted picture is in the folder.
    std::size_t files = 0;
    // Counts regular files of any name, so a temporary left behind by a refused download would
    // raise the total above the one file of `exact.png`.
    for (const auto& e : fs::directory_iterator(f.art_dir())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST(ArtCache, TwoRequestsForOneMissingPictureDownloadItOnce) {
    ModesApp f(corv::modes::modes_public_key(), {});
    auto gate = std::make_shared<corv::test::Gate>();
    Reply held = Reply::ok("gif bytes");
    // The site keeps back its reply until the gate opens, which holds the first download in
    // progress for as long as the test needs.
    held.hold = gate;
    f.server.on("GET", "/v1/art/slow.gif", held);
    const std::string url = f.art_url("slow.gif");

    std::vector<std::future<corv::Result<corv::modes::ArtPicture>>> results;
    for (int i = 0; i < 2; ++i) {
        // The promise is shared with the task because the task outlives this loop iteration, while
        // the local `done` does not.
        auto done = std::make_shared<std::promise<corv::Result<corv::modes::ArtPicture>>>();
        results.push_back(done->get_future());
        // The lambda captures nothing and takes everything by value on purpose. A coroutine keeps
        // its parameters in its own frame, but captures live in the lambda object, which is
        // destroyed at the end of the iteration while the task may still be suspended.
        auto task = [](ArtCache art, corv::HttpClient client, std::string u,
                       std::shared_ptr<std::promise<corv::Result<corv::modes::ArtPicture>>> out) -> corv::Task<void> {
            out->set_value(co_await corv::modes::fetch_mode_art(std::move(art), std::move(client), std::move(u)));
        };
        f.runtime.spawn(task(f.state->art, f.state->launcher.http.client, url, done), "fetch");
    }
    // The order of the waits matters: first the request at the site, then the second task queued
    // on the lock, and then the gate. If the gate opened sooner, the second task could start late,
    // find the finished file and pass without ever meeting the lock.
    ASSERT_TRUE(f.server.wait_for_requests(1));
    // The second miss waits for the lock behind the download in progress.
    ASSERT_TRUE(ModesApp::eventually([&] { return f.state->art.lock->waiters() == 1; }));
    gate->open();
    for (auto& r : results) {
        auto got = r.get();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->bytes, "gif bytes");
        EXPECT_EQ(got->mime, "image/gif");
    }
    EXPECT_EQ(f.server.count("/v1/art/slow.gif"), 1u);
}

// What the front-end does with an art URL: the whole URL as one
// percent-encoded path segment of the scheme.
std::string scheme_uri(std::string_view art_url, std::string_view slashes = "/") {
    std::string out = "corv-art://localhost" + std::string(slashes);
    // The bytes are read as `unsigned char` because `std::isalnum` is undefined for negative
    // values, which a plain `char` can give for non-ASCII text.
    for (unsigned char c : art_url) {
        if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Turns the callback interface into a blocking call. The promise and the counter are shared with
// the callback, since it may still run after this function has given up waiting.
ArtResponse ask(ModesApp& f, const std::string& uri) {
    auto done = std::make_shared<std::promise<ArtResponse>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto answer = done->get_future();
    corv::app::serve_art_request(f.app, uri, [done, calls](ArtResponse r) {
        // `fetch_add` returns the count before this call, so the first answer sees 0. A second
        // `set_value` would throw inside the callback; the counter reports a test failure in its
        // place.
        if (calls->fetch_add(1) > 0) {
            ADD_FAILURE() << "a request was answered twice";
            return;
        }
        done->set_value(std::move(r));
    });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << uri << ": no answer";
        // The default response lets the caller's own checks run on, with the failure already
        // recorded above.
        return {};
    }
    return answer.get();
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;
const std::pair<std::string, std::string> kNoSniff{"x-content-type-options", "nosniff"};

// The page gets the same bare 404 whatever the cause; the reason is looked for in the log instead.
// Comparing the whole header list also shows that a refusal carries no `cache-control`, unlike a
// served picture.
void expect_refused(const ArtResponse& r) {
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers, HeaderList{kNoSniff});
}

// alpha: icon, logo and image backdrop; vector: an icon that is no picture type.
std::string scheme_manifest() {
    auto mode = [](std::string_view id, std::string_view icon, std::string_view extra) {
        return fmt::format(
            R"({{"id":"{}","name":"N","tagline":"T","minecraft":"1.21.4",)"
            R"("server":{{"host":"h.example.net","port":25565}},"accent":"#000000",)"
            R"("art":{{"icon":"{}",{}"backdrop":{{"kind":"image","src":"art/alpha-back.jpg"}},"tint":["#0","#1"]}}}})",
            id, icon, extra);
    };
    return R"({"schema":1,"modes":[)" + mode("alpha", "art/alpha.png", R"("logo":"art/alpha-logo.webp",)") + "," +
           mode("vector", "art/vector.svg", "") + "]}";
}

struct SchemeFixture {
    // Parsing against the state's own manifest URL makes `art/alpha.png` resolve to the loopback
    // site, the same address `art_url` gives. A failure is thrown because gtest's ASSERT macros
    // cannot be used in a constructor.
    SchemeFixture() : f(corv::modes::modes_public_key(), {}) {
        auto modes = corv::modes::parse_modes_manifest(scheme_manifest(), f.state->modes.url());
        if (!modes) throw std::runtime_error(modes.error().message());
        f.state->modes.replace(corv::modes::ModesState{std::move(modes).value(), 1});
    }
    ModesApp f;
};

TEST(ArtScheme, ServesListedPicturesFromTheCacheOrTheSite) {
    SchemeFixture s;
    ModesApp& f = s.f;
    // Requests are answered with a 404 until the state is published, even with the manifest
    // already in place; the test without this call relies on that.
    f.publish();
    // The age is 365 days in seconds (365 * 86400). Such a long life fits pictures named by their
    // full URL: a changed picture is expected under a new URL, such as a new query.
    const HeaderList kPictureHeaders{{"cache-control", "max-age=31536000, immutable"}, kNoSniff};

    // In the cache already: no request.
    const std::string icon = f.art_url("alpha.png");
    corv::test::write_file(corv::modes::art_cache_entry(f.state->art, icon)->path, "cached png");
    auto cached = ask(f, scheme_uri(icon));
    EXPECT_EQ(cached.status, 200);
    EXPECT_EQ(cached.mime, "image/png");
    EXPECT_EQ(cached.headers, kPictureHeaders);
    EXPECT_EQ(cached.body, "cached png");
    EXPECT_EQ(f.server.count("/v1/art/alpha.png"), 0u);

    // A miss goes to the site once; more leading slashes name the same picture.
    f.server.on("GET", "/v1/art/alpha-back.jpg", Reply::ok("jpeg bytes").header("Content-Type", "text/html"));
    // The first round downloads the picture and the second finds it in the cache. The single
    // request counted after the loop thus also proves that both spellings lead to the same cache
    // entry.
    for (std::string slashes : {"/", "///"}) {
        SCOPED_TRACE(slashes);
        auto fetched = ask(f, scheme_uri(f.art_url("alpha-back.jpg"), slashes));
        EXPECT_EQ(fetched.status, 200);
        EXPECT_EQ(fetched.mime, "image/jpeg") << "the type follows the URL, never the site's answer";
        EXPECT_EQ(fetched.headers, kPictureHeaders);
        EXPECT_EQ(fetched.body, "jpeg bytes");
    }
    EXPECT_EQ(f.server.count("/v1/art/alpha-back.jpg"), 1u);
}

TEST(ArtScheme, RefusesWhatIsNotAListedPicture) {
    SchemeFixture s;
    ModesApp& f = s.f;
    f.publish();
    // The site has replies ready even for the URLs that must not be requested, so a refusal with a
    // count of 0 can be put down to the launcher and not to a missing page.
    f.server.on("GET", "/v1/art/other.png", Reply::ok("png bytes"));
    f.server.on("GET", "/v1/art/vector.svg", Reply::ok("<svg onload='alert(1)'/>"));
    f.server.on("GET", "/v1/art/alpha-logo.webp", Reply::status_code(500));
    f.server.on("GET", "/v1/secret.json", Reply::ok("{}"));

    struct Case {
        std::string url;
        std::string reason;  // end of the Info line
        std::string target;  // on the site
        std::size_t requests;
    };
    // The rows follow the order of the checks. `secret.json` is neither listed nor a picture and
    // is reported as not listed, so that check comes first; `vector.svg` is listed and fails on
    // its type; `alpha-logo.webp` passes both and fails at the site.
    std::vector<Case> cases = {
        {f.art_url("other.png"), invalid(f.art_url("other.png") + ": not the art of a listed mode"),
         "/v1/art/other.png", 0},
        {f.server.url("/v1/secret.json"), invalid(f.server.url("/v1/secret.json") + ": not the art of a listed mode"),
         "/v1/secret.json", 0},
        {f.art_url("vector.svg"), invalid(f.art_url("vector.svg") + ": not a picture"), "/v1/art/vector.svg", 0},
        {f.art_url("alpha-logo.webp"), corv::CoreError::http_status(f.art_url("alpha-logo.webp"), 500).message(),
         "/v1/art/alpha-logo.webp", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A new capture for each row, started before the request, keeps the lines of earlier rows
        // out of the comparison. Comparing the whole list then requires exactly one matching line
        // per refusal.
        LogCapture logs;
        expect_refused(ask(f, scheme_uri(c.url)));
        EXPECT_EQ(f.server.count(c.target), c.requests);
        EXPECT_EQ(logs.matching("corv_launcher_lib::modes: mode art"),
                  std::vector<std::string>{fmt::format("corv_launcher_lib::modes: mode art {} unavailable: {}", c.url,
                                                       c.reason)});
    }
}

// The manifest lists `alpha.png` and the site would serve it, so the absent `publish()` is the one
// thing that stands between this request and a picture.
TEST(ArtScheme, RequestBeforeTheStateIsAnswered404WithoutALogLine) {
    SchemeFixture s;
    ModesApp& f = s.f;
    f.server.on("GET", "/v1/art/alpha.png", Reply::ok("png bytes"));
    LogCapture logs;
    expect_refused(ask(f, scheme_uri(f.art_url("alpha.png"))));
    EXPECT_TRUE(logs.of_target("corv_launcher_lib::modes").empty());
    EXPECT_EQ(f.server.count("/v1/art/alpha.png"), 0u);
}

// The two steps are checked separately. The path is first cut out still encoded, without leading
// slashes, query or fragment, and decoded afterwards. In the other order an encoded `?` or `#`
// inside the art URL would be taken for the end of the path.
TEST(ArtScheme, RequestPathIsDecodedToTheArtUrl) {
    struct Case {
        std::string uri;
        std::string path;
        std::string art_url;
    };
    // `+` stays a plus and does not become a space. Broken escapes such as `%zz` and the cut-off
    // `%4` are kept as they stand. `%C3%A9` decodes to a valid UTF-8 letter, while the lone byte
    // `%FF` is replaced by U+FFFD, the bytes EF BF BD. Text without a path, or that is no URI,
    // gives an empty string.
    std::vector<Case> cases = {
        {"corv-art://localhost/https%3A%2F%2Fh.example%2Fa.png", "https%3A%2F%2Fh.example%2Fa.png",
         "https://h.example/a.png"},
        {"corv-art://localhost///https%3a%2f%2fh.example%2fa.png", "https%3a%2f%2fh.example%2fa.png",
         "https://h.example/a.png"},
        {"corv-art://localhost/a%2Bb+c?x=%41#f", "a%2Bb+c", "a+b+c"},
        {"corv-art://localhost/%zz%4", "%zz%4", "%zz%4"},
        {"corv-art://localhost/caf%C3%A9%FF", "caf%C3%A9%FF", "caf\xC3\xA9\xEF\xBF\xBD"},
        {"corv-art://localhost", "", ""},
        {"not a uri", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(corv::app::art_request_path(c.uri), c.path);
        EXPECT_EQ(corv::app::decode_art_path(c.path), c.art_url);
    }
}

}  // namespace
