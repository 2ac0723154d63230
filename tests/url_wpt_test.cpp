// The URL parser against the web-platform-tests conformance data, and the
// resolutions the launcher's manifest and link checks rely on.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/url/url.hpp"

#include "tests/support/build_paths.hpp"

namespace {

using corv::url::Url;

// A file that cannot be opened gives a null value, which the array check in `ConformanceData`
// turns into a failure, so a missing data folder cannot pass as a run of zero cases. Text that is
// not JSON makes `parse` throw instead.
nlohmann::json load_cases() {
    std::ifstream file((corv::test::test_data() / "wpt-url/urltestdata.json").string(), std::ios::binary);
    if (!file) return nlohmann::json();
    return nlohmann::json::parse(file);
}

// Counts the results recorded so far for the running test. A passing EXPECT records none, so two
// readings that are equal mean that nothing failed between them. It must be called from inside a
// test, since there is no current test info elsewhere.
int failure_count() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

// A URL without a port gives an empty string, the form in which the data's "port" field is
// compared.
std::string port_text(const Url& u) { return u.port() ? std::to_string(*u.port()) : std::string(); }

TEST(UrlWpt, ConformanceData) {
    const nlohmann::json cases = load_cases();
    ASSERT_TRUE(cases.is_array() && !cases.empty()) << "conformance data missing";
    // Non-special schemes run too: the launcher refuses data: and javascript:
    // references by the scheme it reads from them, so that reading must hold.
    int ran = 0, passed = 0;
    for (const auto& c : cases) {
        if (!c.is_object()) continue;  // comments
        const std::string input = c.at("input");
        // A null base means the input is parsed alone, which is not the same as a base that is
        // present and fails to parse.
        const bool has_base = !c.at("base").is_null();
        const std::string base_text = has_base ? c.at("base").get<std::string>() : std::string();
        const bool expect_failure = c.value("failure", false);

        // Parsed even when the case has no base. That result is then not looked at, because each
        // later use of `base` is behind `has_base`.
        auto base = corv::url::parse(base_text);
        ++ran;
        SCOPED_TRACE("input: " + input + (has_base ? "  base: " + base_text : std::string()));
        const int failures_before = failure_count();

        // Three ways to a result: alone without a base, against the base when it parsed, or the
        // base's own error when it did not. The last lets a case that expects failure be met by a
        // refused base.
        auto r = !has_base ? corv::url::parse(input) : base ? corv::url::parse(input, *base) : base;
        // Comes first so that a refused base is reported as such, and not as a refusal of the
        // input. When failure is expected, control falls to the next branch, where `r` already
        // holds the base's error.
        if (has_base && !base && !expect_failure) {
            ADD_FAILURE() << "base refused: " << base.error();
        } else if (expect_failure) {
            // The streamed message is evaluated only when the check fails, which is when `r` holds
            // a URL, so `href()` is not read from an error.
            EXPECT_FALSE(r.ok()) << "parsed as " << r->href();
        } else if (!r.ok()) {
            ADD_FAILURE() << "refused: " << r.error();
        } else {
            const Url& u = *r;
            EXPECT_EQ(u.href(), c.at("href"));
            // `scheme()` comes without the colon that the data's "protocol" carries: "https" is
            // compared as "https:".
            EXPECT_EQ(std::string(u.scheme()) + ":", c.at("protocol"));
            EXPECT_EQ(u.username(), c.at("username"));
            EXPECT_EQ(u.password(), c.at("password"));
            // The data's "host" includes the port and its "hostname" does not: host "[::1]" with
            // port 8080 must give "[::1]:8080" here and "[::1]" on the next line.
            EXPECT_EQ(u.host() + (u.port() ? ":" + port_text(u) : ""), c.at("host"));
            EXPECT_EQ(u.host(), c.at("hostname"));
            EXPECT_EQ(port_text(u), c.at("port"));
            EXPECT_EQ(u.pathname(), c.at("pathname"));
            EXPECT_EQ(u.search(), c.at("search"));
            EXPECT_EQ(u.hash(), c.at("hash"));
            // Cases without an "origin" key are left unchecked on this point, as `at` would throw
            // for them.
            if (c.contains("origin")) {
                EXPECT_EQ(u.origin(), c.at("origin"));
            }
        }
        // Several wrong fields in one case still cost only one pass, so the printed counts are of
        // cases and not of checks.
        if (failure_count() == failures_before) ++passed;
    }
    std::cout << "url conformance cases: ran " << ran << ", passed " << passed << ", skipped 0\n";
}

// Resolutions the launcher depends on: art references in the modes manifest
// against the manifest's own URL, and the scheme/host a link check reads.
TEST(UrlWpt, LauncherResolutions) {
    // The last path segment is replaced when a relative reference is resolved, so "art/icon.png"
    // lands below /v1/ and "../img" below the root.
    const auto manifest = corv::url::parse("https://play.example.net/v1/modes.json");
    ASSERT_TRUE(manifest.ok());
    struct Case {
        const char* reference;
        const char* href;  // nullptr: the reference must not resolve
        const char* scheme;
        const char* host;
    };
    // Some rows traced: "../../../../etc/passwd" has more ".." than the base has folders, and the
    // surplus stops at the root. In "0x7f.1" the hex part is 127 and the last part fills the
    // remaining three bytes, giving 127.0.0.1. A backslash counts as a slash in https, so it ends
    // the host in "evil.example\@play.example.net" and the "@" becomes part of the path. Port
    // 65536 is one above the largest allowed.
    const Case cases[] = {
        {"art/icon.png", "https://play.example.net/v1/art/icon.png", "https", "play.example.net"},
        {"/static/logo.png", "https://play.example.net/static/logo.png", "https", "play.example.net"},
        {"//cdn.example.org/a.png", "https://cdn.example.org/a.png", "https", "cdn.example.org"},
        {"../img/back drop.png", "https://play.example.net/img/back%20drop.png", "https", "play.example.net"},
        {"art\\icons\\x.png", "https://play.example.net/v1/art/icons/x.png", "https", "play.example.net"},
        {"./a/./b/../c.png", "https://play.example.net/v1/a/c.png", "https", "play.example.net"},
        {"../../../../etc/passwd", "https://play.example.net/etc/passwd", "https", "play.example.net"},
        {"%2e%2E/x.png", "https://play.example.net/x.png", "https", "play.example.net"},
        {"  art/icon.png\n", "https://play.example.net/v1/art/icon.png", "https", "play.example.net"},
        {"?v=2", "https://play.example.net/v1/modes.json?v=2", "https", "play.example.net"},
        {"HTTP://CDN.Example.ORG:80/A.png", "http://cdn.example.org/A.png", "http", "cdn.example.org"},
        {"https://bücher.example/x.png", "https://xn--bcher-kva.example/x.png", "https", "xn--bcher-kva.example"},
        {"https://ＣＤＮ．example.org/", "https://cdn.example.org/", "https", "cdn.example.org"},
        {"http://0x7f.1/", "http://127.0.0.1/", "http", "127.0.0.1"},
        {"http://[0:0::1]:8080/", "http://[::1]:8080/", "http", "[::1]"},
        // Not http(s): these resolve, and the manifest check refuses them by scheme.
        {"data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo=", "data", ""},
        {"javascript:alert(1)", "javascript:alert(1)", "javascript", ""},
        {"file:///etc/passwd", "file:///etc/passwd", "file", ""},
        // User information never becomes the host a link check compares.
        {"https://play.example.net@evil.example/", "https://play.example.net@evil.example/", "https", "evil.example"},
        {"https://evil.example\\@play.example.net/", "https://evil.example/@play.example.net/", "https", "evil.example"},
        {"https://bad host/", nullptr, "", ""},
        {"https://[::1/", nullptr, "", ""},
        {"https://play.example.net:65536/", nullptr, "", ""},
        {"https://xn--a.example/", nullptr, "", ""},
        {"https://ex%00ample/", nullptr, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        auto r = corv::url::resolve(*manifest, c.reference);
        if (!c.href) {
            // ASSERT and not EXPECT, because reading the error below needs a result that failed.
            ASSERT_FALSE(r.ok()) << r->href();
            EXPECT_FALSE(r.error().empty());
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->href(), c.href);
        EXPECT_EQ(r->scheme(), c.scheme);
        EXPECT_EQ(r->host(), c.host);
        // A resolved URL reads back as itself.
        auto again = corv::url::parse(r->href());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->href(), c.href);
    }
}

// International names go through UTS #46 with the options browsers use:
// nontransitional mapping, joiner and bidi checks, no hyphen or DNS length
// checks. Each row pins one of those choices.
TEST(UrlWpt, InternationalHosts) {
    // In punycode the first "ü" is written "tda", and each further copy is a distance of zero,
    // written "a". Seventy of them make "xn--tda" and 69 more letters, 76 characters against the
    // 63 DNS allows in a label.
    std::string seventy_u;
    for (int i = 0; i < 70; ++i) seventy_u += "\u00FC";
    const std::string seventy_u_ascii = "xn--tda" + std::string(69, 'a');
    // The fields are `std::string` because the row with the long label is joined at run time.
    const struct {
        std::string host_text;
        std::string host;  // empty: refused as an international domain name
    } cases[] = {
        {"b\u00FCcher.example", "xn--bcher-kva.example"},
        {"b%C3%BCcher.example", "xn--bcher-kva.example"},
        {"fa\u00DF.example", "xn--fa-hia.example"},  // nontransitional: not "fass"
        {"\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25\u3002com", "example.com"},
        {"\u05D0\u05D1.example", "xn--4dbc.example"},
        {"a\u05D0.example", ""},   // mixed directions in one label
        {"a\u200Db.example", ""},  // a joiner outside its allowed context
        {"-b\u00FCcher-.example", "xn---bcher--o2a.example"},
        {"ab--\u00FC.example", "xn--ab---3ra.example"},
        {"b\u00FCcher..example", "xn--bcher-kva..example"},
        {seventy_u + ".example", seventy_u_ascii + ".example"},  // longer than DNS allows
        {"xn--bcher-kva.EXAMPLE", "xn--bcher-kva.example"},
        {"xn--a.example", ""},  // punycode that does not decode
        {"\u00AD", ""},         // maps to nothing at all
    };
    for (const auto& c : cases) {
        // The https scheme matters: the URL standard applies international name processing to the
        // hosts of special schemes such as this one.
        auto r = corv::url::parse("https://" + c.host_text + "/");
        if (c.host.empty()) {
            ASSERT_FALSE(r.ok()) << c.host_text << " parsed as " << r->href();
            // One reason covers every refused row, so a row cannot pass by failing for something
            // else. The soft hyphen, which maps to nothing, must give this reason and not "empty
            // host".
            EXPECT_EQ(r.error(), "invalid international domain name") << c.host_text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.host_text << ": " << r.error();
        EXPECT_EQ(r->host(), c.host) << c.host_text;
    }
}

TEST(UrlWpt, FailureReasons) {
    const struct {
        const char* input;
        const char* reason;
    } cases[] = {
        {"art/icon.png", "relative URL without a base"},
        {"https://a b/", "invalid domain character"},
        {"https://host:12x/", "invalid port number"},
        {"https://host:70000/", "invalid port number"},
        {"https://[1::2::3]/", "invalid IPv6 address"},
        {"https://1.2.3.256/", "invalid IPv4 address"},
        {"https://user@/", "missing host"},
        {"https:///", "empty host"},
    };
    for (const auto& c : cases) {
        auto r = corv::url::parse(c.input);
        ASSERT_FALSE(r.ok()) << c.input << " parsed as " << r->href();
        EXPECT_EQ(r.error(), c.reason) << c.input;
    }
    // A mailto URL has an opaque path with no folders to resolve "other" against. Its reason must
    // differ from the one for having no base.
    auto mailto = corv::url::parse("mailto:someone@example.net");
    ASSERT_TRUE(mailto.ok());
    auto relative = corv::url::resolve(*mailto, "other");
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error(), "relative URL with a cannot-be-a-base base");
}

// An origin drops the scheme's default port, so 443 vanishes and 8443 stays. Schemes without a
// host-based origin give the text "null", and a blob URL takes the origin of the URL inside it.
TEST(UrlWpt, Origins) {
    const struct {
        const char* input;
        const char* origin;
    } cases[] = {
        {"https://Play.Example.net:443/v1/modes.json", "https://play.example.net"},
        {"https://play.example.net:8443/v1", "https://play.example.net:8443"},
        {"data:text/plain,hi", "null"},
        {"file:///tmp/x", "null"},
        {"blob:https://play.example.net/uuid", "https://play.example.net"},
    };
    for (const auto& c : cases) {
        auto r = corv::url::parse(c.input);
        ASSERT_TRUE(r.ok()) << c.input;
        EXPECT_EQ(r->origin(), c.origin) << c.input;
    }
}

}  // namespace
