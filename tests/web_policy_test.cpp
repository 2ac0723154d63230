// What the shell's web views may show and who may call the bridge, decided on
// addresses as the web view reads them: the application's own origin, other
// origins, schemes, frames, and the odd spellings of each.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/web_policy.hpp"

namespace corv::app {
namespace {

constexpr std::string_view kDev = "http://localhost:1420";

TEST(WebPolicy, OriginsAsTheWebViewWritesThem) {
    struct Row {
        const char* uri;
        const char* origin;
    };
    for (const auto& row : std::vector<Row>{
             {"corv://localhost/index.html", "corv://localhost"},
             {"CORV://LocalHost/console.html", "corv://localhost"},
             {"corv://user:secret@localhost/", "corv://localhost"},
             {"corv://localhost:8080/", "corv://localhost:8080"},
             {"corv://local%68ost/", "corv://local%68ost"},  // an escape is kept, not read as the letter
             {"http://localhost:1420/index.html", "http://localhost:1420"},
             {"https://WWW.YouTube-NoCookie.com:443/embed/x", "https://www.youtube-nocookie.com"},
             {"https://b\u00fccher.example/", "https://xn--bcher-kva.example"},
             {"http://0x7f.1/", "http://127.0.0.1"},
             {"about:blank", ""},
             {"data:text/html,<p>x</p>", ""},
             {"file:///etc/passwd", ""},
             {"blob:corv://localhost/0d1e", ""},
             {"javascript:alert(1)", ""},
             {"not a url", ""},
             {"", ""},
         }) {
        EXPECT_EQ(web_origin(row.uri), row.origin) << row.uri;
    }
}

// Which documents each kind of window may hold: an application window (with
// the pages embedded, and from the development server), and a web window with
// one scheme registered by the application.
TEST(WebPolicy, WhatEachWindowMayShow) {
    struct Row {
        const char* uri;
        bool app;
        bool app_dev;
        bool web;
    };
    auto registered = [](std::string_view scheme) { return scheme == "corv-art"; };
    for (const auto& row : std::vector<Row>{
             {"corv://localhost/index.html", true, true, false},
             {"corv://localhost/console.html?tab=2#end", true, true, false},
             {"CORV://LOCALHOST/index.html", true, true, false},
             {"corv://player@localhost/index.html", true, true, false},
             {"corv://localhost:1/index.html", false, false, false},
             {"corv://local%68ost/index.html", false, false, false},
             {"corv://localhost.evil.test/index.html", false, false, false},
             {"ipc://localhost/get_settings", false, false, false},
             {"http://localhost:1420/index.html", false, true, true},
             {"http://localhost:1421/index.html", false, false, true},
             // The trailer frames the content security policy admits.
             {"https://www.youtube-nocookie.com/embed/abc", true, true, true},
             {"https://WWW.YOUTUBE-NOCOOKIE.COM:443/embed/abc", true, true, true},
             {"https://evil.test@www.youtube-nocookie.com/embed/abc", true, true, true},
             {"https://www.youtube-nocookie.com@evil.test/", false, false, true},
             {"https://www.youtube-nocookie.com.evil.test/", false, false, true},
             {"https://www.youtube-nocookie.com:8443/embed/abc", false, false, true},
             {"http://www.youtube-nocookie.com/embed/abc", false, false, true},
             {"https://www.y\u03bfutube-nocookie.com/embed/abc", false, false, true},  // a Greek omicron
             {"https://www.youtube.com/embed/abc", false, false, true},
             // Documents without an origin.
             {"about:blank", false, false, true},
             {"about:srcdoc", false, false, true},
             {"about:blank#top", false, false, true},
             {"about:config", false, false, false},
             {"data:text/html,<p>x</p>", false, false, false},
             {"file:///home/player/index.html", false, false, false},
             {"javascript:alert(1)", false, false, false},
             {"blob:corv://localhost/0d1e", false, false, false},
             {"corv-art:mode/1.png", false, false, true},
             {"ftp://files.example/a", false, false, false},
             {"not a url", false, false, false},
         }) {
        SCOPED_TRACE(row.uri);
        EXPECT_EQ(app_window_may_show(row.uri, ""), row.app);
        EXPECT_EQ(app_window_may_show(row.uri, kDev), row.app_dev);
        EXPECT_EQ(web_window_may_show(row.uri, registered), row.web);
    }
}

// The bridge answers an application page only: the Origin header it sent and
// the document its window holds must both be the application's.
TEST(WebPolicy, BridgeCallers) {
    EXPECT_TRUE(is_app_origin("corv://localhost", ""));
    EXPECT_FALSE(is_app_origin("corv://localhost/", ""));  // a header is compared as sent
    EXPECT_FALSE(is_app_origin("null", ""));
    EXPECT_FALSE(is_app_origin("", ""));
    EXPECT_FALSE(is_app_origin("http://localhost:1420", ""));
    EXPECT_TRUE(is_app_origin("http://localhost:1420", kDev));
    EXPECT_TRUE(is_app_document("corv://localhost/index.html", ""));
    EXPECT_FALSE(is_app_document("https://www.youtube-nocookie.com/embed/abc", ""));
}

TEST(WebPolicy, AddressChecks) {
    using Check = bool (*)(std::string_view);
    struct Row {
        const char* what;
        Check check;
        const char* text;
        bool accepted;
    };
    for (const auto& row : std::vector<Row>{
             // The hosts the page and bridge schemes answer.
             {"local request", is_local_request, "corv://localhost/index.html", true},
             {"local request", is_local_request, "ipc://localhost/get_settings", true},
             {"local request", is_local_request, "ipc://LOCALHOST/get_settings", true},
             {"local request", is_local_request, "ipc://localhost:80/get_settings", false},
             {"local request", is_local_request, "ipc://127.0.0.1/get_settings", false},
             {"local request", is_local_request, "ipc://localhost.evil.test/get_settings", false},
             {"local request", is_local_request, "ipc:get_settings", false},
             // The page an application window is given.
             {"app page", names_app_page, "console.html", true},
             {"app page", names_app_page, "/console.html?tab=2", true},
             {"app page", names_app_page, "", true},
             {"app page", names_app_page, "corv://localhost/console.html", false},
             {"app page", names_app_page, "https://evil.test/", false},
             {"app page", names_app_page, "//evil.test/console.html", false},
             {"app page", names_app_page, "javascript:alert(1)", false},
             {"app page", names_app_page, "C:/console.html", false},
             // A new window asked for by a web window.
             {"web address", is_web_address, "https://corvath.net/", true},
             {"web address", is_web_address, "HTTP://corvath.net/", true},
             {"web address", is_web_address, "mailto:a@corvath.net", false},
             {"web address", is_web_address, "http:", false},
             // Schemes the application may register.
             {"scheme name", is_free_scheme_name, "corv-art", true},
             {"scheme name", is_free_scheme_name, "x+y.z", true},
             {"scheme name", is_free_scheme_name, "corv", false},
             {"scheme name", is_free_scheme_name, "ipc", false},
             {"scheme name", is_free_scheme_name, "https", false},
             {"scheme name", is_free_scheme_name, "ftp", false},
             {"scheme name", is_free_scheme_name, "wss", false},
             {"scheme name", is_free_scheme_name, "javascript", false},
             {"scheme name", is_free_scheme_name, "1x", false},
             {"scheme name", is_free_scheme_name, "a b", false},
             {"scheme name", is_free_scheme_name, " corv-art", false},
             {"scheme name", is_free_scheme_name, "", false},
             // What goes to the desktop's browser.
             {"browser", may_open_in_browser, "https://discord.gg/corvath", true},
             {"browser", may_open_in_browser, "HTTPS://Discord.gg/corvath", true},
             {"browser", may_open_in_browser, "http://discord.gg/corvath", false},
             {"browser", may_open_in_browser, "file:///etc/passwd", false},
             {"browser", may_open_in_browser, "steam://run/1", false},
             {"browser", may_open_in_browser, "https://", false},
         }) {
        EXPECT_EQ(row.check(row.text), row.accepted) << row.what << ": " << row.text;
    }
}

TEST(WebPolicy, DevelopmentServerIsLoopbackHttpOnly) {
    struct Row {
        const char* address;
        std::optional<std::string> origin;
    };
    for (const auto& row : std::vector<Row>{
             {"http://localhost:1420/", "http://localhost:1420"},
             {"http://LOCALHOST:1420", "http://localhost:1420"},
             {"http://127.0.0.1:5173/index.html", "http://127.0.0.1:5173"},
             {"http://localhost:80/", "http://localhost"},
             {"http://localhost.evil.test:1420/", std::nullopt},
             {"http://127.0.0.1.evil.test/", std::nullopt},
             {"http://localhost@evil.test/", std::nullopt},
             {"https://localhost:1420/", std::nullopt},
             {"corv://localhost/", std::nullopt},
             {"localhost:1420", std::nullopt},
         }) {
        EXPECT_EQ(dev_server_origin(row.address), row.origin) << row.address;
    }
}

}  // namespace
}  // namespace corv::app
