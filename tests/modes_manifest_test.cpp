// The modes manifest: entry reading rules, the checks that drop an entry with
// its warning, art resolution against the manifest's address, the client mod
// rules, the front-end form and the built-in copy.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/modes/manifest.hpp"
#include "core/modes/mode.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using corv::json::Value;
using corv::modes::GameMode;
using corv::test::LogCapture;

// ADD_FAILURE records the bad text but does not return, so std::get then throws on the error
// alternative. A typing mistake in a test's JSON therefore ends that test with the text already
// reported.
Value json_value(std::string_view text) {
    auto parsed = corv::json::parse(text);
    if (auto* err = std::get_if<corv::json::Error>(&parsed)) ADD_FAILURE() << text << ": " << err->text();
    return std::get<Value>(std::move(parsed));
}

// Turns an edited Value back into text for a manifest. The tests also use it to quote a plain
// string, as in json_text(Value(c.reference)), so that backslashes and line breaks are escaped.
std::string json_text(const Value& v) {
    corv::json::Writer w(false);
    w.value(v);
    return w.take();
}

// The smallest readable entry.
Value minimal_entry(std::string_view id = "m") {
    Value v = json_value(R"({"id":"","name":"Mode","tagline":"Un mode.","minecraft":"1.21.4",
        "server":{"host":"m.example.net","port":25565},"accent":"#112233",
        "art":{"icon":"art/m.png","backdrop":{"kind":"image","src":"art/bg.jpg"},"tint":["#000000","#ffffff"]}})");
    // Set through a Value and not pasted into the text, so an id with odd characters is still
    // valid JSON and reaches the identifier rule instead of failing in the parser.
    v.set("id", Value(std::string(id)));
    return v;
}

// Sets (or with an empty text removes) the member at `path`.
void put(Value& root, std::initializer_list<std::string_view> path, std::string_view json = {}) {
    Value* at = &root;
    // The path needs at least one name, since the loop steps past the first one at once. The loop
    // stops before the last name, which leaves `at` on the parent and `it` on the member to
    // change.
    auto it = path.begin();
    for (; std::next(it) != path.end(); ++it) {
        // find() gives a pointer to const. Casting that away is allowed because `root` itself was
        // passed in as a non-const Value.
        at = const_cast<Value*>(at->find(*it));
        // A missing parent fails the test but returns from put() alone, so the caller carries on
        // with an unchanged entry. Parents have to be put in place first.
        ASSERT_NE(at, nullptr) << *it;
    }
    auto& members = at->as_object();
    // Empty text means removal, so a JSON empty string has to be passed with its quotes, as
    // "\"\"".
    if (json.empty()) {
        std::erase_if(members, [&](const auto& m) { return m.first == *it; });
    } else {
        // Adds the member or replaces it: `accounts` is not in the minimal entry, while `name` is.
        at->set(std::string(*it), json_value(json));
    }
}

// Keeps the order of the entries, which matters where an id repeats, and gives the document schema
// 1 with no stamp.
std::string manifest_of(const std::vector<Value>& entries) {
    Value modes = Value::array();
    for (const auto& e : entries) modes.push_back(e);
    return R"({"schema":1,"modes":)" + json_text(modes) + "}";
}

// Parsed once, on first use, and shared by the tests as the base address for art.
const corv::url::Url& site() {
    static const corv::url::Url url = corv::url::parse(corv::modes::modes_url()).value();
    return url;
}

// The path must begin with a slash, since nothing is put between host and path.
std::string on_site(std::string_view path) { return "https://" + std::string(corv::modes::launcher_site_host()) + std::string(path); }

// Builds a whole log line: the log target, the message, then the fields after a space. The tests
// compare it for equality, so a changed field name or order shows up.
std::string dropped_warning(std::string_view message, std::string_view fields) {
    return "corv_core::modes: " + std::string(message) + " " + std::string(fields);
}

TEST(ModesManifest, SmallestEntryTakesItsDefaults) {
    // Starts before the parse, so the last check of this test can show that filling in defaults
    // logs nothing.
    LogCapture logs;
    auto modes = corv::modes::parse_modes_manifest(manifest_of({minimal_entry("m")}), site());
    ASSERT_TRUE(modes.ok()) << modes.error().message();
    ASSERT_EQ(modes->size(), 1u);
    const GameMode& m = modes->front();
    // Leaving out `accounts` allows both kinds, with Microsoft first. An explicit empty list is
    // different and stays empty, as EntryReadingRules checks.
    EXPECT_EQ(m.accounts, (std::vector{corv::AccountKind::Microsoft, corv::AccountKind::Offline}));
    EXPECT_EQ(m.recommendedRamMb, 4096u);
    EXPECT_TRUE(m.available);
    EXPECT_FALSE(m.playersKey || m.newsTag || m.clientMod);
    EXPECT_FALSE(m.art.logo || m.art.badge || m.art.trailer);
    EXPECT_EQ(m.art.logoHeight, 0u);
    ASSERT_EQ(m.art.backdrop.kind, corv::modes::Backdrop::Kind::Image);
    EXPECT_EQ(m.art.backdrop.focus, "50% 50%");
    EXPECT_FALSE(m.art.backdrop.zoom);
    EXPECT_EQ(m.server.host, "m.example.net");
    EXPECT_EQ(m.server.port, 25565);
    EXPECT_TRUE(logs.warnings().empty());
}

TEST(ModesManifest, EntryInArrayForm) {
    // The fields' values in declared order; the last one, `art`, is required.
    const std::string art = R"({"icon":"i.png","backdrop":{"kind":"aurora","base":"#000","blobs":[]},"tint":["#0","#1"]})";
    // Position decides the field here, so an unset optional one needs a null to hold its place.
    // The 13 values run id, name, tagline, minecraft, server, accounts, accent, recommendedRamMb,
    // available, playersKey, newsTag, clientMod and art.
    const std::string full = R"(["arr","N","T","1.21.4",{"host":"h","port":1},["offline"],"#000",2048,false,"k",null,null,)" + art + "]";
    auto modes = corv::modes::parse_modes_manifest(R"({"schema":1,"modes":[)" + full + "]}", site());
    ASSERT_TRUE(modes.ok()) << modes.error().message();
    const GameMode& m = modes->front();
    EXPECT_EQ(m.id, "arr");
    EXPECT_EQ(m.accounts, std::vector{corv::AccountKind::Offline});
    EXPECT_EQ(m.recommendedRamMb, 2048u);
    EXPECT_FALSE(m.available);
    EXPECT_EQ(m.playersKey, "k");
    EXPECT_EQ(m.art.icon, on_site("/v1/i.png"));

    LogCapture logs;
    auto short_form = corv::modes::parse_modes_manifest(R"({"schema":1,"modes":[["arr","N","T"]]})", site());
    // The short entry is the sole one, so dropping it leaves no usable mode and the whole parse
    // fails. The reason, 3 values where 13 are expected, appears in the log.
    EXPECT_FALSE(short_form.ok());
    ASSERT_EQ(logs.warnings().size(), 1u);
    EXPECT_NE(logs.warnings()[0].find("invalid length 3, expected struct GameMode with 13 elements"), std::string::npos)
        << logs.warnings()[0];
}

// One entry changed one way: kept (and what it reads as) or unreadable.
TEST(ModesManifest, EntryReadingRules) {
    using corv::AccountKind;
    struct Case {
        std::initializer_list<std::string_view> path;
        std::string_view json;  // empty: the member is removed
        bool readable;
    };
    // The limits are those of the integer types: 4294967295 fits recommendedRamMb and one more
    // does not, 65536 is one too many for a port, and 18446744073709551615 is the largest size.
    // 25565.0 is refused although it is whole. Null is accepted for logo, badge and clientMod but
    // not for accounts or available. Unknown items in accounts are skipped, while a value that is
    // not a list makes the entry unreadable. Unknown keys are ignored.
    const Case cases[] = {
        {{"accounts"}, R"(["offline"])", true},
        {{"accounts"}, R"(["guest", 3, "microsoft", ["offline"], "Offline"])", true},
        {{"accounts"}, "[]", true},
        {{"accounts"}, "null", false},
        {{"accounts"}, R"("offline")", false},
        {{"recommendedRamMb"}, "-1", false},
        {{"recommendedRamMb"}, "4294967296", false},
        {{"recommendedRamMb"}, "1.5", false},
        {{"recommendedRamMb"}, "4294967295", true},
        {{"available"}, "null", false},
        {{"available"}, "false", true},
        {{"art", "tint"}, R"(["#000000"])", false},
        {{"art", "tint"}, R"(["#000000","#111111","#222222"])", false},
        {{"art", "tint"}, R"(["#000000", 1])", false},
        {{"art", "backdrop"}, R"({"kind":"video","src":"a.mp4"})", false},
        {{"art", "backdrop"}, R"({"src":"a.png"})", false},
        {{"art", "backdrop"}, R"({"kind":"image"})", false},
        {{"art", "backdrop"}, R"({"kind":"aurora","blobs":[]})", false},
        {{"art", "backdrop"}, R"({"kind":"aurora","base":"#000"})", false},
        {{"art", "backdrop"}, R"({"kind":"aurora","base":"#000","blobs":[]})", true},
        {{"art", "backdrop"}, R"({"kind":"Image","src":"a.png"})", false},
        {{"art", "backdrop"}, R"(["image","a.png"])", false},
        {{"server", "port"}, "25565.0", false},
        {{"server", "port"}, "65536", false},
        {{"server", "port"}, "0", true},
        {{"server", "host"}, "", false},
        {{"art", "icon"}, "", false},
        {{"art", "logo"}, "null", true},
        {{"art", "badge"}, "null", true},
        {{"art", "logoHeight"}, "-3", false},
        {{"clientMod"}, "null", true},
        {{"clientMod"}, R"({"url":"x","sha1":"y"})", false},
        {{"clientMod", "size"}, "-1", false},
        {{"clientMod", "size"}, "18446744073709551616", false},
        {{"clientMod", "size"}, "18446744073709551615", true},
        {{"tagline"}, "", false},
        {{"id"}, "7", false},
        {{"extra"}, R"({"anything": [1, {"deep": null}]})", true},
    };
    for (const auto& c : cases) {
        Value entry = minimal_entry("m");
        // The minimal entry has no clientMod, and put() needs the parent to exist. The object
        // added here has a valid url and hash, so the size set next is the one thing that decides
        // the outcome.
        if (*c.path.begin() == "clientMod" && c.path.size() == 2)
            put(entry, {"clientMod"},
                R"({"url":")" + corv::modes::client_mod_location() +
                    R"(c.jar","sha1":"0123456789abcdef0123456789abcdef01234567","size":1})");
        put(entry, c.path, c.json);
        std::string where = std::string(*std::prev(c.path.end())) + "=" + std::string(c.json);
        LogCapture logs;
        auto modes = corv::modes::parse_modes_manifest(manifest_of({entry}), site());
        // The manifest holds just this entry, so the parse succeeds exactly when the entry is
        // kept.
        EXPECT_EQ(modes.ok(), c.readable) << where;
        auto warnings = logs.warnings();
        if (c.readable) {
            EXPECT_TRUE(warnings.empty()) << where;
        } else if (!modes.ok()) {
            // The returned error says no more than that nothing was usable; why the entry was
            // dropped is in the single warning.
            EXPECT_EQ(modes.error().message(), "invalid data: modes manifest lists no usable mode") << where;
            ASSERT_EQ(warnings.size(), 1u) << where;
            EXPECT_TRUE(warnings[0].starts_with("corv_core::modes: mode dropped from the manifest error="))
                << warnings[0];
        }
    }

    // What the readable variants read as.
    auto read_one = [](Value entry) {
        auto modes = corv::modes::parse_modes_manifest(manifest_of({entry}), site());
        EXPECT_TRUE(modes.ok());
        return modes.ok() ? modes->front() : GameMode{};
    };
    Value e = minimal_entry();
    // Five items leave two, Microsoft and then Offline: the unknown name and the number are passed
    // over, and the entry itself survives.
    put(e, {"accounts"}, R"(["guest", 3, "microsoft", "Offline", "offline"])");
    EXPECT_EQ(read_one(e).accounts, (std::vector{AccountKind::Microsoft, AccountKind::Offline}));
    put(e, {"accounts"}, R"(["offline"])");
    EXPECT_EQ(read_one(e).accounts, std::vector{AccountKind::Offline});
    EXPECT_FALSE(read_one(e).accepts(AccountKind::Microsoft));
    put(e, {"accounts"}, "[]");
    // An empty list is taken at its word and not replaced by the default pair.
    EXPECT_TRUE(read_one(e).accounts.empty());

    e = minimal_entry();
    // `kind` given twice is accepted inside a backdrop, and the whole number 2 reads as the float
    // 2.0.
    put(e, {"art", "backdrop"}, R"({"kind":"image","src":"a.png","zoom":2,"kind":"image"})");
    auto zoomed = read_one(e);
    // Checked with ASSERT because the next line dereferences the optional zoom.
    ASSERT_TRUE(zoomed.art.backdrop.kind == corv::modes::Backdrop::Kind::Image && zoomed.art.backdrop.zoom);
    EXPECT_EQ(*zoomed.art.backdrop.zoom, 2.0f);
    put(e, {"art", "backdrop"}, R"({"kind":"image","src":"a.png","zoom":null})");
    EXPECT_FALSE(read_one(e).art.backdrop.zoom);

    // A key given twice inside an entry: the last occurrence counts.
    auto modes = corv::modes::parse_modes_manifest(
        R"({"schema":1,"modes":[)" + json_text(minimal_entry("first")).insert(1, R"("id":"zzz",)") + "]}", site());
    ASSERT_TRUE(modes.ok());
    // insert(1, ...) put the id zzz directly after the opening brace, which makes the generated id
    // first the later of the two.
    EXPECT_EQ(modes->front().id, "first");
}

TEST(ModesManifest, DocumentLevelRefusals) {
    // This entry is valid, so a refusal below can come from the document around it and nothing
    // else.
    const std::string entry = json_text(minimal_entry("ok"));
    struct Case {
        std::string document;
        std::string message_prefix;
    };
    // The schema is checked before the list: with schema 2 and no modes, it is the schema that is
    // reported. A repeated top-level key is refused even when both values agree, unlike a repeated
    // key inside an entry. `schema` has no default and must be a number, so a missing one and the
    // string "1" both fail.
    const Case cases[] = {
        {R"({"schema":2,"modes":[]})", "invalid data: modes manifest schema 2 (this launcher reads 1)"},
        {R"({"schema":2,"modes":[)" + entry + "]}", "invalid data: modes manifest schema 2 (this launcher reads 1)"},
        {R"({"schema":1,"modes":[]})", "invalid data: modes manifest lists no usable mode"},
        {R"({"modes":[)" + entry + "]}", "invalid data: missing field `schema`"},
        {R"({"schema":"1","modes":[)" + entry + "]}", "invalid data: invalid type: string \"1\""},
        {R"({"schema":-1,"modes":[)" + entry + "]}", "invalid data: invalid value: integer `-1`"},
        {R"({"schema":1,"modes":[)" + entry + "]}x", "invalid data: trailing characters"},
        {R"({"schema":1,"schema":1,"modes":[)" + entry + "]}", "invalid data: duplicate field `schema`"},
        {R"({"schema":1,"modes":[)" + entry + R"(],"modes":[]})", "invalid data: duplicate field `modes`"},
        {R"({"schema":1,"modes":{}})", "invalid data: invalid type: map"},
        {"", "invalid data: EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto modes = corv::modes::parse_modes_manifest(c.document, site());
        ASSERT_FALSE(modes.ok()) << c.document;
        EXPECT_TRUE(modes.error().is(corv::CoreError::Kind::InvalidData));
        // Compared by prefix, since the reader may add what it expected and where it stopped.
        EXPECT_TRUE(modes.error().message().starts_with(c.message_prefix))
            << c.document << "\n  gave " << modes.error().message();
        // Refused before any entry was looked at: no per-entry warning.
        EXPECT_TRUE(logs.warnings().empty()) << c.document;
    }

    // Unknown top-level keys, `published` and the array form all read.
    for (const std::string& doc : {R"({"future":{"x":[1]},"published":7,"schema":1,"modes":[)" + entry + "]}",
                                   "[1,[" + entry + "]]", " \n{\"schema\":1,\"modes\":[" + entry + "]}\n "}) {
        // The array form gives the schema first and the list of modes second. Leading and trailing
        // white space is allowed, whereas the x after the document above was not.
        auto modes = corv::modes::parse_modes_manifest(doc, site());
        ASSERT_TRUE(modes.ok()) << doc;
        EXPECT_EQ(modes->size(), 1u);
    }
}

TEST(ModesManifest, BrokenEntryIsDroppedAndTheRestKept) {
    LogCapture logs;
    auto modes = corv::modes::parse_modes_manifest(
        R"({"schema":1,"modes":[42,)" + json_text(minimal_entry("good")) + "]}", site());
    ASSERT_TRUE(modes.ok());
    ASSERT_EQ(modes->size(), 1u);
    EXPECT_EQ(modes->front().id, "good");
    // Compares the full list of warnings, so the good entry must not have logged anything.
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{dropped_warning(
                                   "mode dropped from the manifest", "error=invalid type: integer `42`, expected struct GameMode")});
}

TEST(ModesManifest, IdentifierRule) {
    // Forty characters is the longest id accepted; the refused list below adds one more to make
    // 41.
    const std::string forty(40, 'a');
    // Lower-case letters, digits and hyphens pass. A hyphen may end the id, and a digit may stand
    // alone.
    for (std::string id : {std::string("a"), std::string("x-"), std::string("a1-b2"), forty, std::string("0")}) {
        LogCapture logs;
        auto modes = corv::modes::parse_modes_manifest(manifest_of({minimal_entry(id)}), site());
        ASSERT_TRUE(modes.ok()) << id;
        EXPECT_EQ(modes->front().id, id);
        EXPECT_TRUE(logs.warnings().empty());
    }
    // Refused are a leading hyphen, capitals, underscore, dot, space, slash and letters outside
    // ASCII: \xc3\xa9 is a single accented letter in UTF-8.
    for (std::string id : {std::string(""), forty + "a", std::string("-x"), std::string("X"), std::string("a_b"),
                           std::string("a.b"), std::string("\xc3\xa9"), std::string("a b"), std::string("a/b")}) {
        LogCapture logs;
        // The second entry keeps the manifest usable, so the parse succeeds and the drop can be
        // seen on its own.
        auto modes = corv::modes::parse_modes_manifest(manifest_of({minimal_entry(id), minimal_entry("other")}), site());
        ASSERT_TRUE(modes.ok()) << id;
        ASSERT_EQ(modes->size(), 1u) << id;
        EXPECT_EQ(logs.warnings(),
                  std::vector<std::string>{dropped_warning("mode dropped: invalid or repeated id", "id=" + id)});
    }
}

TEST(ModesManifest, RepeatedIdKeepsTheFirstKeptEntry) {
    Value first = minimal_entry("dup");
    put(first, {"name"}, R"("First")");
    Value second = minimal_entry("dup");
    put(second, {"name"}, R"("Second")");
    {
        LogCapture logs;
        auto modes = corv::modes::parse_modes_manifest(manifest_of({first, second}), site());
        ASSERT_TRUE(modes.ok());
        ASSERT_EQ(modes->size(), 1u);
        // The first entry wins and the later one is dropped. Both share an id, so the name tells
        // which one was kept.
        EXPECT_EQ(modes->front().name, "First");
        EXPECT_EQ(logs.warnings(),
                  std::vector<std::string>{dropped_warning("mode dropped: invalid or repeated id", "id=dup")});
    }
    // A first entry dropped for its art does not reserve the id.
    put(first, {"art", "icon"}, R"("ftp://example.org/i.png")");
    // The capture in the block above has ended, so this one counts only the second parse.
    LogCapture logs;
    auto modes = corv::modes::parse_modes_manifest(manifest_of({first, second}), site());
    ASSERT_TRUE(modes.ok());
    ASSERT_EQ(modes->size(), 1u);
    // An id is taken once its entry has passed the checks, not when it is first seen, so the
    // second entry is no repeat here.
    EXPECT_EQ(modes->front().name, "Second");
    ASSERT_EQ(logs.warnings().size(), 1u);
    EXPECT_TRUE(logs.warnings()[0].starts_with("corv_core::modes: mode dropped: bad art id=dup"));
}

TEST(ModesManifest, ArtIsResolvedAgainstTheManifestAddress) {
    struct Case {
        std::string reference;
        std::string resolved;
    };
    // The base is /v1/modes.json, so a relative path lands in /v1/, a leading slash starts at the
    // host, and ?v=2 keeps the file name. Extra ../ steps stop at the root. White space at the
    // ends is trimmed, while a space inside becomes %20. For http the host is put in lower case
    // and the default port 80 is dropped, and a backslash counts as a slash.
    const Case cases[] = {
        {"art/icon.png", on_site("/v1/art/icon.png")},
        {"/icon.png", on_site("/icon.png")},
        {"../icon.png", on_site("/icon.png")},
        {"../../../icon.png", on_site("/icon.png")},
        {"art/my icon.png", on_site("/v1/art/my%20icon.png")},
        {"  art/icon.png \n", on_site("/v1/art/icon.png")},
        {"", on_site("/v1/modes.json")},
        {"?v=2", on_site("/v1/modes.json?v=2")},
        {"//cdn.example.org/a.png", "https://cdn.example.org/a.png"},
        {"https://other.example.org/x/../a.png", "https://other.example.org/a.png"},
        {"HTTP://Example.ORG:80/a.png", "http://example.org/a.png"},
        {"art\\icon.png", on_site("/v1/art/icon.png")},
    };
    for (const auto& c : cases) {
        Value entry = minimal_entry("m");
        // The reference goes through json_text so that its backslash or line break is escaped and
        // arrives at the resolver unchanged.
        put(entry, {"art", "icon"}, json_text(Value(c.reference)));
        auto modes = corv::modes::parse_modes_manifest(manifest_of({entry}), site());
        ASSERT_TRUE(modes.ok()) << c.reference;
        EXPECT_EQ(modes->front().art.icon, c.resolved) << c.reference;
    }

    // The logo and an image backdrop are art too; an aurora backdrop is not.
    Value entry = minimal_entry("m");
    put(entry, {"art", "logo"}, R"("logo.png")");
    put(entry, {"art", "backdrop"}, R"({"kind":"image","src":"/bg/a b.jpg","focus":"10% 90%"})");
    auto modes = corv::modes::parse_modes_manifest(manifest_of({entry}), site());
    ASSERT_TRUE(modes.ok());
    // The order is icon, logo, backdrop. The expected views point into temporary strings that last
    // until the end of this full expression, so the list has to be built inside the macro and not
    // stored in a variable first.
    EXPECT_EQ(corv::modes::mode_art_urls(modes->front()),
              (std::vector<std::string_view>{on_site("/v1/art/m.png"), on_site("/v1/logo.png"), on_site("/bg/a%20b.jpg")}));
    // These values would be refused as art. In an aurora backdrop they are plain strings, neither
    // resolved nor checked, so the entry stays.
    put(entry, {"art", "backdrop"}, R"({"kind":"aurora","base":"ftp://not-art","blobs":["data:x"]})");
    modes = corv::modes::parse_modes_manifest(manifest_of({entry}), site());
    ASSERT_TRUE(modes.ok());
    EXPECT_EQ(modes->front().art.backdrop.base, "ftp://not-art");
}

TEST(ModesManifest, ArtThatIsNotHttpDropsTheEntry) {
    struct Case {
        std::initializer_list<std::string_view> path;
        std::string reference;
        std::string error;  // exact, or a prefix when ending in "..."
    };
    const Case cases[] = {
        {{"art", "icon"}, "data:image/png;base64,AAAA", "invalid data: data:image/png;base64,AAAA: not http(s)"},
        {{"art", "icon"}, "ftp://example.org/i.png", "invalid data: ftp://example.org/i.png: not http(s)"},
        {{"art", "icon"}, "FILE:///etc/passwd", "invalid data: file:///etc/passwd: not http(s)"},
        {{"art", "logo"}, "javascript:alert(1)", "invalid data: javascript:alert(1): not http(s)"},
        {{"art", "backdrop", "src"}, "corv-art://x", "invalid data: corv-art://x: not http(s)"},
        {{"art", "icon"}, "https://exa mple.org/i.png", "invalid data: https://exa mple.org/i.png: ..."},
        {{"art", "icon"}, "http://[::1/i.png", "invalid data: http://[::1/i.png: ..."},
    };
    for (const auto& c : cases) {
        Value entry = minimal_entry("m");
        put(entry, c.path, json_text(Value(c.reference)));
        LogCapture logs;
        // The entry n is there to be kept, so the result stays ok and the size of 1 shows that
        // just the bad entry went.
        auto modes = corv::modes::parse_modes_manifest(manifest_of({entry, minimal_entry("n")}), site());
        ASSERT_TRUE(modes.ok());
        ASSERT_EQ(modes->size(), 1u) << c.reference;
        auto warnings = logs.warnings();
        ASSERT_EQ(warnings.size(), 1u) << c.reference;
        std::string expected = dropped_warning("mode dropped: bad art", "id=m error=" + c.error);
        if (c.error.ends_with("...")) {
            // Cuts the three dots off and compares the rest as a prefix. The size check then makes
            // sure that some reason really follows it.
            expected.resize(expected.size() - 3);
            EXPECT_TRUE(warnings[0].starts_with(expected) && warnings[0].size() > expected.size()) << warnings[0];
        } else {
            EXPECT_EQ(warnings[0], expected);
        }
    }
}

TEST(ModesManifest, ClientModRules) {
    const std::string loc = corv::modes::client_mod_location();
    const std::string sha = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        std::string url;
        std::string sha1;
        std::string error;  // empty: kept
    };
    // These three helpers build the expected error texts. Each one starts with the url exactly as
    // the manifest gave it, not a normalized form.
    auto under = [&](const std::string& u) { return u + ": client mod must be served under " + loc; };
    auto no_jar = [&](const std::string& u) { return u + ": client mod url does not name a .jar"; };
    auto bad_sha = [&](const std::string& u) { return u + ": client mod sha1 is not 40 hex digits"; };
    // Drops the five letters of https and puts capitals in their place. The plain http case below
    // uses the same cut.
    std::string upper_scheme = "HTTPS" + loc.substr(5);
    std::string upper_host = loc;
    upper_host[8] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_host[8])));
    // The location is compared with the text as written, so a capital in scheme or host or a
    // leading space is refused, though a URL parser would treat them as the same address. Two dots
    // in a row are refused anywhere, even in a query, and so is an encoded dot, while %20 is
    // allowed. The name must end in lower-case .jar with something before it. The hash may use
    // capitals but must be exactly 40 hex digits: 39, 41, a g or a space fail.
    const Case cases[] = {
        {loc + "x.jar", sha, ""},
        {loc + "sub/x.jar", sha, ""},
        {loc + "x.jar?v=2", sha, ""},
        {loc + "x.jar#top", sha, ""},
        {loc + "x.jar", "0123456789ABCDEF0123456789ABCDEF01234567", ""},
        {loc + "../x.jar", sha, under(loc + "../x.jar")},
        {loc + "a..b.jar", sha, under(loc + "a..b.jar")},
        {loc + "x.jar?back=..", sha, under(loc + "x.jar?back=..")},
        // Percent-encoded dots are dot segments to a URL parser.
        {loc + "%2e%2e/x.jar", sha, under(loc + "%2e%2e/x.jar")},
        {loc + ".%2E/x.jar", sha, under(loc + ".%2E/x.jar")},
        {loc + "a%2ejar.jar", sha, under(loc + "a%2ejar.jar")},
        {loc + "a%20b.jar", sha, ""},
        {loc + "x.JAR", sha, no_jar(loc + "x.JAR")},
        {loc + ".jar", sha, no_jar(loc + ".jar")},
        {loc, sha, no_jar(loc)},
        {loc + "x.jar/", sha, no_jar(loc + "x.jar/")},
        {upper_scheme + "x.jar", sha, under(upper_scheme + "x.jar")},
        {upper_host + "x.jar", sha, under(upper_host + "x.jar")},
        {"http" + loc.substr(5) + "x.jar", sha, under("http" + loc.substr(5) + "x.jar")},
        {"https://evil.example/v1/mods/x.jar", sha, under("https://evil.example/v1/mods/x.jar")},
        {" " + loc + "x.jar", sha, under(" " + loc + "x.jar")},
        {loc + "x.jar", sha.substr(1), bad_sha(loc + "x.jar")},
        {loc + "x.jar", sha + "0", bad_sha(loc + "x.jar")},
        {loc + "x.jar", sha.substr(1) + "g", bad_sha(loc + "x.jar")},
        {loc + "x.jar", " " + sha.substr(1), bad_sha(loc + "x.jar")},
        // The location rule is checked before the hash.
        {loc + "../x.jar", "nope", under(loc + "../x.jar")},
    };
    for (const auto& c : cases) {
        Value entry = minimal_entry("m");
        // Built as a Value so that any url or hash from the table is quoted properly.
        Value mod = Value::object();
        mod.set("url", Value(c.url));
        mod.set("sha1", Value(c.sha1));
        mod.set("size", Value(std::uint64_t{1234}));
        put(entry, {"clientMod"}, json_text(mod));
        LogCapture logs;
        auto modes = corv::modes::parse_modes_manifest(manifest_of({entry, minimal_entry("n")}), site());
        ASSERT_TRUE(modes.ok());
        if (c.error.empty()) {
            ASSERT_EQ(modes->size(), 2u) << c.url;
            ASSERT_TRUE(modes->front().clientMod);
            // Url and hash are kept exactly as given: a query stays on the url, and a hash in
            // capitals is not lowered.
            EXPECT_EQ(modes->front().clientMod->url, c.url);
            EXPECT_EQ(modes->front().clientMod->sha1, c.sha1);
            EXPECT_EQ(modes->front().clientMod->size, 1234u);
            EXPECT_TRUE(logs.warnings().empty()) << c.url;
        } else {
            ASSERT_EQ(modes->size(), 1u) << c.url;
            EXPECT_EQ(logs.warnings(), std::vector<std::string>{dropped_warning(
                                           "mode dropped: bad client mod", "id=m error=invalid data: " + c.error)});
        }
    }
}

TEST(ModesManifest, JarFileName) {
    struct Case {
        std::string_view url;
        std::optional<std::string_view> name;
    };
    // The query and fragment are cut off before the last slash is looked for; otherwise
    // a.jar?x=1/b.zip would give b.zip. What remains after the last slash must have a name before
    // .jar. This function does not look at the location, so a bare a.jar is accepted here although
    // ClientModRules would refuse such a url.
    const Case cases[] = {
        {"https://h/v1/mods/a.jar", "a.jar"},
        {"https://h/v1/mods/a.jar#x", "a.jar"},
        {"https://h/v1/mods/a.jar?x=1/b.zip", "a.jar"},
        {"https://h/v1/mods/sub/b-1.2.jar", "b-1.2.jar"},
        {"a.jar", "a.jar"},
        {"https://h/v1/mods/a.jar/", std::nullopt},
        {"https://h/v1/mods/.jar", std::nullopt},
        {"https://h/v1/mods/a.JAR", std::nullopt},
        {"https://h/v1/mods/a.jar.zip", std::nullopt},
        {"https://h/v1/mods/?a.jar", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(corv::modes::jar_file_name(c.url), c.name) << c.url;
}

TEST(ModesManifest, WarningsFollowEntryOrderOnePerEntry) {
    Value bad_art = minimal_entry("art");
    put(bad_art, {"art", "icon"}, R"("ftp://x/y")");
    Value bad_mod = minimal_entry("mod");
    // Both the url and the hash are wrong, yet the entry logs one line, because its checks stop at
    // the first failure.
    put(bad_mod, {"clientMod"}, R"({"url":"https://elsewhere/x.jar","sha1":"zz","size":1})");
    Value both = minimal_entry("BAD");  // bad id and bad art: only the id is reported
    put(both, {"art", "icon"}, R"("ftp://x/y")");
    LogCapture logs;
    // The order is mod, null, BAD, art, kept, and the four warnings must come in that same order.
    // The null cannot be read as a mode, so its line comes from the reading step, between those of
    // its neighbours.
    auto modes = corv::modes::parse_modes_manifest(
        R"({"schema":1,"modes":[)" + json_text(bad_mod) + ",null," + json_text(both) + "," + json_text(bad_art) + "," +
            json_text(minimal_entry("kept")) + "]}",
        site());
    ASSERT_TRUE(modes.ok());
    ASSERT_EQ(modes->size(), 1u);
    auto warnings = logs.warnings();
    // An ASSERT, since the lines below index the list up to 3.
    ASSERT_EQ(warnings.size(), 4u);
    // The prefix ends with a space, so the id must be exactly mod and not merely begin with it.
    EXPECT_TRUE(warnings[0].starts_with("corv_core::modes: mode dropped: bad client mod id=mod "));
    EXPECT_TRUE(warnings[1].starts_with("corv_core::modes: mode dropped from the manifest "));
    EXPECT_EQ(warnings[2], "corv_core::modes: mode dropped: invalid or repeated id id=BAD");
    EXPECT_TRUE(warnings[3].starts_with("corv_core::modes: mode dropped: bad art id=art "));
}

TEST(ModesManifest, ModeArtUrls) {
    GameMode m;
    m.art.icon = "i";
    m.art.logo = "l";
    m.art.backdrop = {.kind = corv::modes::Backdrop::Kind::Image, .src = "b"};
    // Badge and trailer are set to show that they are left out of the list: they are not image
    // addresses to resolve.
    m.art.badge = "Nouveau";
    m.art.trailer = "abc";
    EXPECT_EQ(corv::modes::mode_art_urls(m), (std::vector<std::string_view>{"i", "l", "b"}));
    m.art.logo.reset();
    // With the logo gone and a backdrop that has no image, the icon is all that is left.
    m.art.backdrop = {.kind = corv::modes::Backdrop::Kind::Aurora, .base = "#000", .blobs = {"#111"}};
    EXPECT_EQ(corv::modes::mode_art_urls(m), std::vector<std::string_view>{"i"});
}

TEST(ModesManifest, FrontEndForm) {
    // Mixes in what must not come through: the unknown keys motd, extra and unknown, a null logo,
    // and playersKey, newsTag and clientMod, which are read but not written.
    Value entry = json_value(R"({"id":"full","name":"Plein","tagline":"Tout y est.","minecraft":"1.21.1",
        "server":{"host":"full.example.net","port":25570,"motd":"x"},"accounts":["offline"],"accent":"#ABCDEF",
        "recommendedRamMb":6144,"available":false,"playersKey":"full-key","newsTag":"full-news",
        "clientMod":{"url":")" + corv::modes::client_mod_location() + R"(c.jar","sha1":"0123456789abcdef0123456789abcdef01234567","size":5},
        "art":{"icon":"art/i.png","logo":null,"backdrop":{"kind":"image","src":"art/b.png","zoom":1.1,"extra":1},
               "tint":["#010203","#040506"],"badge":"Nouveau","unknown":true}})");
    auto modes = corv::modes::parse_modes_manifest(manifest_of({entry}), site());
    ASSERT_TRUE(modes.ok());
    // The full text is compared, so key order counts. Defaults are written out: logoHeight 0 and
    // focus 50% 50% appear although the entry did not give them. The null logo has no key at all,
    // and the accent keeps its capitals.
    EXPECT_EQ(corv::json::to_compact(corv::modes::FrontendModeList{*modes}),
              R"([{"id":"full","name":"Plein","tagline":"Tout y est.","minecraft":"1.21.1",)"
              R"("server":{"host":"full.example.net","port":25570},"accounts":["offline"],"accent":"#ABCDEF",)"
              R"("recommendedRamMb":6144,"available":false,"art":{"icon":")" +
                  on_site("/v1/art/i.png") + R"(","logoHeight":0,"backdrop":{"kind":"image","src":")" +
                  on_site("/v1/art/b.png") +
                  R"(","focus":"50% 50%","zoom":1.1},"tint":["#010203","#040506"],"badge":"Nouveau"}}])");

    // Zoom: a whole number, absent, or beyond 32 bits (not finite: null).
    struct ZoomCase {
        std::string_view json;
        std::string_view written;  // empty: key left out
    };
    // Zoom is held as a 32-bit float, whose largest value is about 3.4028e38. So 3.4e38 still fits
    // and is written as a number, while 1e39 becomes infinite and is written as null. A null in
    // the manifest means absent instead, and the key is left out.
    for (auto [json, written] : {ZoomCase{"2", R"("zoom":2)"}, ZoomCase{"null", ""}, ZoomCase{"0.25", R"("zoom":0.25)"},
                                 ZoomCase{"1e39", R"("zoom":null)"}, ZoomCase{"3.4e38", R"("zoom":3.4e+38)"}}) {
        Value e = minimal_entry("z");
        put(e, {"art", "backdrop", "zoom"}, json);
        auto z = corv::modes::parse_modes_manifest(manifest_of({e}), site());
        ASSERT_TRUE(z.ok()) << json;
        std::string out = corv::json::to_compact(corv::modes::FrontendModeList{*z});
        // Zoom is the last member of the backdrop, so the closing brace is part of the search
        // text. Without it, "zoom":2 would also match a longer number such as 2.5.
        if (written.empty()) EXPECT_EQ(out.find("zoom"), std::string::npos) << out;
        else EXPECT_NE(out.find(std::string(written) + "}"), std::string::npos) << out;
    }

    Value aurora = minimal_entry("a");
    put(aurora, {"art", "backdrop"}, R"({"kind":"aurora","base":"#000","blobs":["#111","#222"]})");
    put(aurora, {"art", "trailer"}, R"("vid")");
    // With a logo and a height present, the front-end form has to write both, between the icon and
    // the backdrop.
    put(aurora, {"art", "logo"}, R"("l.png")");
    put(aurora, {"art", "logoHeight"}, "90");
    auto a = corv::modes::parse_modes_manifest(manifest_of({aurora}), site());
    ASSERT_TRUE(a.ok());
    std::string out = corv::json::to_compact(corv::modes::FrontendModeList{*a});
    // Searches for the art object alone. The resolved icon and logo are absolute, the aurora
    // colours stay as given, and the absent badge has no key between tint and trailer.
    EXPECT_NE(out.find(R"("art":{"icon":")" + on_site("/v1/art/m.png") + R"(","logo":")" + on_site("/v1/l.png") +
                       R"(","logoHeight":90,"backdrop":{"kind":"aurora","base":"#000","blobs":["#111","#222"]},)"
                       R"("tint":["#000000","#ffffff"],"trailer":"vid"}})"),
              std::string::npos)
        << out;
    // An empty list is written as an empty array, not as null.
    EXPECT_EQ(corv::json::to_compact(corv::modes::FrontendModeList{{}}), "[]");
}

TEST(ModesManifest, BuiltInCopy) {
    LogCapture logs;
    auto modes = corv::modes::builtin_modes();
    // The built-in copy goes through without a dropped entry. A warning here means that one of its
    // modes breaks a rule tested above.
    EXPECT_TRUE(logs.warnings().empty());
    // Has to be changed along with the built-in manifest when a mode is added or removed, as do
    // the two totals below.
    ASSERT_EQ(modes.size(), 7u);

    int unavailable = 0, aurora = 0;
    for (const auto& m : modes) {
        EXPECT_TRUE(m.clientMod) << m.id;
        EXPECT_TRUE(m.playersKey) << m.id;
        EXPECT_FALSE(m.newsTag) << m.id;
        // Adds a bool to an int, so each mode that is not available counts as 1.
        unavailable += !m.available;
        aurora += m.art.backdrop.kind == corv::modes::Backdrop::Kind::Aurora;
        // The modes are already resolved at this point, so the art is compared with the absolute
        // address. The raw bytes further down hold the relative form.
        for (auto art : corv::modes::mode_art_urls(m))
            EXPECT_TRUE(art.starts_with(on_site("/v1/art/"))) << m.id << " " << art;
    }
    EXPECT_EQ(unavailable, 1);
    EXPECT_EQ(aurora, 1);

    // Schema 1, no stamp, every art reference relative under art/.
    auto raw = corv::json::parse(corv::modes::builtin_manifest_bytes());
    ASSERT_TRUE(std::holds_alternative<Value>(raw));
    const Value& doc = std::get<Value>(raw);
    EXPECT_EQ(doc.find("schema")->as_u64(), 1u);
    // A missing member gives a null pointer. Having no stamp fits the 0 that the catalogue reports
    // when it starts from the built-in copy.
    EXPECT_EQ(doc.find("published"), nullptr);
    for (const Value& e : doc.find("modes")->as_array()) {
        const Value* art = e.find("art");
        EXPECT_TRUE(art->find("icon")->as_string().starts_with("art/"));
        // The logo is optional, so it is checked where present.
        if (const Value* logo = art->find("logo")) {
            EXPECT_TRUE(logo->as_string().starts_with("art/"));
        }
        // An aurora backdrop has no src, and one of the built-in modes uses that kind, so the
        // pointer may be null here.
        if (const Value* src = art->find("backdrop")->find("src")) {
            EXPECT_TRUE(src->as_string().starts_with("art/"));
        }
    }
}

}  // namespace
