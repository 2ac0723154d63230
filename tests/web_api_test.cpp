// The network's content commands against a loopback API: news, events feed,
// player counts and the Discord online count, each read through the
// dispatcher as the front-end calls it.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "tests/support/network_app.hpp"

using corv::CoreError;
using corv::test::Answer;
using corv::test::NetworkApp;
using corv::test::Reply;

namespace {

corv::modes::GameMode keyed_mode(std::string id, std::optional<std::string> players_key,
                                 std::optional<std::string> news_tag = std::nullopt) {
    auto m = corv::test::test_mode(std::move(id), "Mode", {corv::AccountKind::Microsoft, corv::AccountKind::Offline});
    m.playersKey = std::move(players_key);
    m.newsTag = std::move(news_tag);
    return m;
}

std::string error_json(const CoreError& e) {
    return corv::app::command_error_json(corv::app::to_command_error(e));
}

std::string code_of(const Answer& a) {
    auto parsed = corv::json::parse(a.json);
    const auto* v = std::get_if<corv::json::Value>(&parsed);
    if (!v || !v->is_object() || !v->find("code")) return "<no code in " + a.json + ">";
    return v->find("code")->as_string();
}

constexpr const char* kEmptyNews = R"({"success":true,"news":[]})";

// ---- the request procedure, shared by the four commands ----

// Every command answers a failing status, a false `success` and a body it
// cannot read the same way; the status names the URL without its query.
TEST(WebApi, FailuresBecomeCommandErrorsByOneRule) {
    struct Command {
        const char* name;
        const char* args;
        std::string path;  // what the server serves, query included
        std::string url_path;  // what an error names
        bool envelope;
    };
    NetworkApp net({keyed_mode("alpha", "k1", "t1")});
    const std::vector<Command> commands = {
        {"get_mode_news", R"({"modeId":"alpha"})", NetworkApp::api("/news?tag=t1&limit=20"), NetworkApp::api("/news"), true},
        {"get_feed", "{}", NetworkApp::api("/feed"), NetworkApp::api("/feed"), true},
        {"get_player_counts", "{}", NetworkApp::api("/players"), NetworkApp::api("/players"), true},
        {"get_discord_online", "{}", "/api/v10/invites/corvath?with_counts=true", "/api/v10/invites/corvath", false},
    };
    struct Case {
        const char* what;
        Reply reply;
        const char* code;
        bool status = false;  // an error naming the URL
    };
    const std::vector<Case> cases = {
        {"404", Reply::status_code(404, "{}"), "not_found", true},
        {"503", Reply::status_code(503), "network", true},
        {"429", Reply::status_code(429), "network", true},
        {"400", Reply::status_code(400), "invalid_data", true},
        {"an empty body", Reply::ok(""), "network"},
        {"an HTML page with 200", Reply::ok("<html><body>maintenance</body></html>"), "network"},
        {"broken JSON", Reply::ok("[[[["), "network"},
        {"a body over 4 MiB", Reply::ok(std::string((4u << 20) + 1, ' ')), "network"},
        {"a body broken off", [] { auto r = Reply::ok(R"({"success":true,"onlinePlayers":1})"); r.cut_after = 5; return r; }(), "network"},
    };
    for (const Command& c : commands) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(c.name) + ": " + k.what);
            net.server.on("GET", c.path, k.reply);
            Answer a = net.app.call(c.name, c.args);
            ASSERT_TRUE(a.taken);
            EXPECT_FALSE(a.ok) << a.json;
            EXPECT_EQ(code_of(a), k.code) << a.json;
            if (k.status) {  // the URL without its query
                EXPECT_EQ(a.json, error_json(CoreError::http_status(net.server.url(c.url_path), k.reply.status)));
            }
        }
        if (!c.envelope) continue;
        // A false flag fails even beside valid content.
        net.server.on("GET", c.path, Reply::ok(R"({"success":false,"onlinePlayers":3,"news":[],"events":[]})"));
        Answer a = net.app.call(c.name, c.args);
        EXPECT_EQ(a.json, error_json(CoreError::invalid_data(net.server.url(c.url_path) + " reported a failure")))
            << c.name;
        // The flag is required, as a boolean.
        net.server.on("GET", c.path, Reply::ok(R"({"onlinePlayers":3})"));
        EXPECT_EQ(code_of(net.app.call(c.name, c.args)), "network") << c.name;
        net.server.on("GET", c.path, Reply::ok(R"({"success":"true","onlinePlayers":3})"));
        EXPECT_EQ(code_of(net.app.call(c.name, c.args)), "network") << c.name;
        // Given twice, the answer is unreadable.
        net.server.on("GET", c.path, Reply::ok(R"({"success":true,"success":true,"onlinePlayers":3})"));
        EXPECT_EQ(code_of(net.app.call(c.name, c.args)), "network") << c.name;
    }
    // Requests carry nothing of the launcher's own beyond its user agent.
    for (const auto& r : net.server.requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_FALSE(r.header("Authorization")) << r.target;
        EXPECT_TRUE(r.body.empty()) << r.target;
    }
}

// An answer just under the cap still reads; the cap is on the body, not the document's content.
TEST(WebApi, AnAnswerOfExactlyFourMebibytesReads) {
    NetworkApp net;
    std::string head = R"({"approximate_presence_count":7,"pad":")";
    std::string body = head + std::string((4u << 20) - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), 4u << 20);
    net.server.on("GET", "/api/v10/invites/corvath?with_counts=true", Reply::ok(body));
    Answer a = net.app.call("get_discord_online");
    EXPECT_TRUE(a.ok) << a.json.substr(0, 200);
    EXPECT_EQ(a.json, "7");
}

// The five-second limit covers the whole exchange: a server that never
// answers, and one whose body trickles in past it.
TEST(WebApi, AnswersPastFiveSecondsFailAsNetwork) {
    NetworkApp net;
    Reply silent;
    silent.stall_head = true;
    net.server.on("GET", NetworkApp::api("/feed"), silent);
    Reply trickle = Reply::ok(R"({"success":true,"onlinePlayers":1,"pad":")" + std::string(40, 'x') + "\"}");
    trickle.drip = std::chrono::milliseconds(200);
    net.server.on("GET", NetworkApp::api("/players"), trickle);
    auto started = std::chrono::steady_clock::now();
    auto feed = std::async(std::launch::async, [&] { return net.app.call("get_feed"); });
    auto players = std::async(std::launch::async, [&] { return net.app.call("get_player_counts"); });
    EXPECT_EQ(code_of(feed.get()), "network");
    EXPECT_EQ(code_of(players.get()), "network");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
}

// ---- news ----

TEST(ModeNews, TheTagIsTheNewsTagElseThePlayersKeyElseGeneral) {
    NetworkApp net({keyed_mode("plain", std::nullopt), keyed_mode("both", "k-both", "patch notes & co"),
                    keyed_mode("keyed", "k-only"), keyed_mode("blank", "k-blank", "")});
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"plain", "/news?tag=general&limit=20"},
        {"both", "/news?tag=patch+notes+%26+co&limit=20"},
        {"keyed", "/news?tag=k-only&limit=20"},
        {"blank", "/news?tag=&limit=20"},
    };
    for (const auto& [mode, target] : cases) {
        net.server.on("GET", NetworkApp::api(target), Reply::ok(kEmptyNews));
        Answer a = net.app.call("get_mode_news", std::string(R"({"modeId":")") + mode + "\"}");
        EXPECT_EQ(a.json, R"({"synced":false,"items":[]})") << mode;
    }
    Answer unknown = net.app.call("get_mode_news", R"({"modeId":"nope"})");
    EXPECT_EQ(unknown.json, R"({"code":"unknown_mode","message":"unknown mode nope"})");
    EXPECT_EQ(net.server.requests().size(), cases.size()) << "an unknown mode is refused before any request";
}

std::string post(const std::string& id, const std::string& fields) {
    return R"({"id":")" + id + R"(",)" + fields + "}";
}

TEST(ModeNews, PostsAreFilteredCleanedAndSortedNewestFirst) {
    NetworkApp net({keyed_mode("alpha", std::nullopt)});
    const std::string pic = R"({"url":"https://cdn.example/a.png","width":640,"height":360,"alt":"x"})";
    std::vector<std::string> posts = {
        // Category: ASCII letters folded; anything else drops the post.
        post("upper", R"("category":"NEWS","publishedAt":"2024-03-01","kind":"EVENT","title":"  Hello  ")"),
        post("mixed", R"("category":"ChangeLog","publishedAt":"2024-03-03","kind":"Event","title":"\u00a0\n\t\u3000")"),
        post("blank", R"("category":"news ","publishedAt":"2024-03-09")"),
        post("empty", R"("category":"","publishedAt":"2024-03-09")"),
        post("other", R"("category":"event","publishedAt":"2024-03-09")"),
        post("accent", R"("category":"NÉWS","publishedAt":"2024-03-09")"),
        // Links: only into a Discord channel, byte for byte.
        post("link-ok", R"("category":"news","publishedAt":"2024-03-02","url":"https://discord.com/channels/1/2?x#y")"),
        post("link-prefix", R"("category":"news","publishedAt":"2024-03-02","url":"https://discord.com/channels/")"),
        post("link-caps", R"("category":"news","publishedAt":"2024-03-02","url":"HTTPS://discord.com/channels/1")"),
        post("link-other", R"("category":"news","publishedAt":"2024-03-02","url":"https://evil.example/channels/1")"),
        post("link-short", R"("category":"news","publishedAt":"2024-03-02","url":"https://discord.com/channels")"),
        post("link-climb", R"("category":"news","publishedAt":"2024-03-02","url":"https://discord.com/channels/../login")"),
        post("link-user", R"("category":"news","publishedAt":"2024-03-02","url":"https://discord.com@evil.example/channels/1")"),
        // Pictures: https and a real size; the rest is left out in order.
        post("pics", R"("category":"news","publishedAt":"2024-2-1","thumbnail":{"url":"http://cdn.example/t.png","width":1,"height":1},"images":[)" +
                         pic + R"(,{"url":"https://cdn.example/z.png","width":0,"height":5},{"url":"http://cdn.example/h.png","width":5,"height":5},"text",7,{"url":"https://cdn.example/m.png","width":5}])"),
        post("thumb", R"("category":"news","publishedAt":"2024-01-01","thumbnail":)" + pic + R"(,"editedAt":"2024-01-02","excerpt":"e","content":"<b>c</b>")"),
        // Equal dates keep the answer's order.
        post("tie-1", R"("category":"news","publishedAt":"2024-01-01")"),
        post("tie-2", R"("category":"news","publishedAt":"2024-01-01","kind":"teaser")"),
    };
    std::string body = R"({"success":true,"updatedAt":"","unknown":{"deep":[1,{"x":null}]},"news":[)";
    for (std::size_t i = 0; i < posts.size(); ++i) body += (i ? "," : "") + posts[i];
    body += "]}";
    net.server.on("GET", NetworkApp::api("/news?tag=general&limit=20"), Reply::ok(body));
    Answer a = net.app.call("get_mode_news", R"({"modeId":"alpha"})");
    ASSERT_TRUE(a.ok) << a.json;
    auto item = [](const std::string& id, const std::string& category, const std::string& rest) {
        return R"({"id":")" + id + R"(","category":")" + category + "\"," + rest + "}";
    };
    const std::string none = R"("thumbnail":null,"images":[])";
    const std::string pic_out = R"({"url":"https://cdn.example/a.png","width":640,"height":360})";
    std::vector<std::string> expected = {
        // Compared as text, "2024-2-1" is the greatest date.
        item("pics", "news", R"("kind":null,"title":null,"excerpt":"","content":"","thumbnail":null,"images":[)" + pic_out + R"(],"publishedAt":"2024-2-1","editedAt":null,"url":null)"),
        item("mixed", "changelog", R"("kind":null,"title":null,"excerpt":"","content":"",)" + none + R"(,"publishedAt":"2024-03-03","editedAt":null,"url":null)"),
        item("link-ok", "news", R"("kind":null,"title":null,"excerpt":"","content":"",)" + none + R"(,"publishedAt":"2024-03-02","editedAt":null,"url":"https://discord.com/channels/1/2?x#y")"),
        item("link-prefix", "news", R"("kind":null,"title":null,"excerpt":"","content":"",)" + none + R"(,"publishedAt":"2024-03-02","editedAt":null,"url":"https://discord.com/channels/")"),
        item("link-caps", "news", R"("kind":null,"title":null,"excerpt":"","content":"",)" + none + R"(,"publishedAt":"2024-03-02","editedAt":null,"url":null)"),
        item("link-other", "news", R"("kind":null,"title":null,"excerpt":"","content":"",)" + none + R"(,"publishedAt":"2024-03-02","editedAt":null,"url":null)"),
        item("link-short", "news", R"("kind":null,"title":null,"excerpt":"","content":"",)" + none + R"(,"publishedAt":"2024-03-02","editedAt":null,"url":null)"),
        item("link-climb", "news", R"("kind":null,"title":null,"excerpt":"","content":"",)" + none + R"(,"publishedAt":"2024-03-02","editedAt":null,"url":null)"),
        item("link-user", "news", R"("kind":null,"title":null,"excerpt":"","content":"",)" + none + R"(,"publishedAt":"2024-03-02","editedAt":null,"url":null)"),
        item("upper", "news", R"("kind":"event","title":"Hello","excerpt":"","content":"",)" + none + R"(,"publishedAt":"2024-03-01","editedAt":null,"url":null)"),
        item("thumb", "news", R"("kind":null,"title":null,"excerpt":"e","content":"<b>c</b>","thumbnail":)" + pic_out + R"(,"images":[],"publishedAt":"2024-01-01","editedAt":"2024-01-02","url":null)"),
        item("tie-1", "news", R"("kind":null,"title":null,"excerpt":"","content":"",)" + none + R"(,"publishedAt":"2024-01-01","editedAt":null,"url":null)"),
        item("tie-2", "news", R"("kind":"teaser","title":null,"excerpt":"","content":"",)" + none + R"(,"publishedAt":"2024-01-01","editedAt":null,"url":null)"),
    };
    std::string want = R"({"synced":true,"items":[)";
    for (std::size_t i = 0; i < expected.size(); ++i) want += (i ? "," : "") + expected[i];
    want += "]}";
    EXPECT_EQ(a.json, want);
}

TEST(ModeNews, APostOfTheWrongShapeMakesTheWholeAnswerUnreadable) {
    NetworkApp net({keyed_mode("alpha", std::nullopt)});
    const std::string target = NetworkApp::api("/news?tag=general&limit=20");
    struct Case {
        const char* what;
        std::string body;
        const char* answer;  // the result, or nullptr for code network
    };
    const std::vector<Case> cases = {
        {"no news key", R"({"success":true})", R"({"synced":false,"items":[]})"},
        {"updatedAt null", R"({"success":true,"updatedAt":null,"news":[]})", R"({"synced":false,"items":[]})"},
        {"news null", R"({"success":true,"news":null})", nullptr},
        {"no publishedAt", R"({"success":true,"news":[{"id":"a","category":"news"}]})", nullptr},
        {"no id", R"({"success":true,"news":[{"category":"news","publishedAt":"x"}]})", nullptr},
        {"kind null", R"({"success":true,"news":[{"id":"a","category":"news","publishedAt":"x","kind":null}]})", nullptr},
        {"excerpt null", R"({"success":true,"news":[{"id":"a","category":"news","publishedAt":"x","excerpt":null}]})", nullptr},
        {"title a number", R"({"success":true,"news":[{"id":"a","category":"news","publishedAt":"x","title":5}]})", nullptr},
        {"images not a list", R"({"success":true,"news":[{"id":"a","category":"news","publishedAt":"x","images":{}}]})", nullptr},
        {"id given twice", R"({"success":true,"news":[{"id":"a","id":"b","category":"news","publishedAt":"x"}]})", nullptr},
        {"a dropped post's shape still counts",
         R"({"success":true,"news":[{"id":"a","category":"other","publishedAt":7}]})", nullptr},
        {"a post as an array of its values",
         R"({"success":true,"news":[["a","news","update","T"," e","c",null,[],"2024",null,null]]})",
         R"({"synced":false,"items":[{"id":"a","category":"news","kind":"update","title":"T","excerpt":" e","content":"c","thumbnail":null,"images":[],"publishedAt":"2024","editedAt":null,"url":null}]})"},
    };
    for (const Case& c : cases) {
        net.server.on("GET", target, Reply::ok(c.body));
        Answer a = net.app.call("get_mode_news", R"({"modeId":"alpha"})");
        if (c.answer) EXPECT_EQ(a.json, c.answer) << c.what;
        else EXPECT_EQ(code_of(a), "network") << c.what << ": " << a.json;
    }
}

// ---- events feed ----

TEST(Feed, KnownEventsBecomeFlatItemsInTheServersOrder) {
    NetworkApp net;
    std::string body = R"({"success":true,"events":[
        {"id":"1","type":"PLAYER_FIRST_JOIN","at":"t1","player":{"name":"Ana","uuid":"u-1"},"data":{"memberNumber":18446744073709551615}},
        {"id":"2","type":"SHOP_PURCHASE","at":"t2","player":{"name":"Bo"},"data":{"label":"Grade \"VIP\"","extra":[1]}},
        {"id":"3","type":"VOTE","at":"t3","data":{"service":"site"}},
        {"id":"4","type":"vote","at":"t4","data":{"service":"site"}},
        {"id":"5","type":"Vote","at":"t5","data":{"service":"site"}},
        {"id":"6","type":"CLAN_CREATED","at":"t6","player":null,"data":{"name":"Les Rapides"}},
        {"id":"7","type":"SMP_COINFLIP","at":"t7","data":{"pot":0,"loser":"Cy"}},
        {"id":"8","type":"SMP_AUCTION_SOLD","at":"t8","data":{"price":12,"item":"minecraft:diamond_sword","count":4294967295,"buyer":"Di"}},
        {"id":"9","type":"SMP_AUCTION_SOLD","at":"t9","data":{"price":1,"item":"a:b:golden_apple","count":1,"buyer":"Di"}},
        {"id":"10","type":"SMP_AUCTION_SOLD","at":"t10","data":{"price":1,"item":"ends:","count":1,"buyer":"Di"}},
        {"id":"11","type":"SMP_AUCTION_SOLD","at":"t11","data":{"price":1,"item":"Stone","count":1,"buyer":"Di"}},
        {"id":"12","type":"SMP_AUCTION_SOLD","at":"t12","data":{"price":1,"item":"x","count":4294967296,"buyer":"Di"}},
        {"id":"13","type":"SMP_AUCTION_SOLD","at":"t13","data":{"price":-5,"item":"x","count":1,"buyer":"Di"}},
        {"id":"14","type":"SMP_AUCTION_SOLD","at":"t14","data":{"price":12.5,"item":"x","count":1,"buyer":"Di"}},
        {"id":"15","type":"SMP_AUCTION_SOLD","at":"t15","data":{"price":1,"item":"x","count":"3","buyer":"Di"}},
        {"id":"16","type":"SMP_COINFLIP","at":"t16","data":{"pot":1e3,"loser":"Cy"}},
        {"id":"17","type":"VOTE","at":"t17"},
        {"id":"18","type":"VOTE","at":"t18","data":null},
        {"id":"19","type":"VOTE","at":"t19","data":["site"]},
        {"id":"20","type":"VOTE","at":"t20","data":"site"},
        {"id":"21","type":"VOTE","at":"t21","data":{"service":5}},
        {"id":"22","type":"NEW_THING","at":"t22","data":{}}
    ]})";
    net.server.on("GET", NetworkApp::api("/feed"), Reply::ok(body));
    Answer a = net.app.call("get_feed");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json,
              R"([{"id":"1","at":"t1","player":"Ana","uuid":"u-1","kind":"firstJoin","memberNumber":18446744073709551615},)"
              R"({"id":"2","at":"t2","player":"Bo","uuid":null,"kind":"shopPurchase","label":"Grade \"VIP\""},)"
              R"({"id":"3","at":"t3","player":null,"uuid":null,"kind":"vote","service":"site"},)"
              R"({"id":"6","at":"t6","player":null,"uuid":null,"kind":"clanCreated","name":"Les Rapides"},)"
              R"({"id":"7","at":"t7","player":null,"uuid":null,"kind":"coinflip","pot":0,"loser":"Cy"},)"
              R"({"id":"8","at":"t8","player":null,"uuid":null,"kind":"auctionSold","price":12,"item":"diamond sword","count":4294967295,"buyer":"Di"},)"
              R"({"id":"9","at":"t9","player":null,"uuid":null,"kind":"auctionSold","price":1,"item":"golden apple","count":1,"buyer":"Di"},)"
              R"({"id":"10","at":"t10","player":null,"uuid":null,"kind":"auctionSold","price":1,"item":"","count":1,"buyer":"Di"},)"
              R"({"id":"11","at":"t11","player":null,"uuid":null,"kind":"auctionSold","price":1,"item":"Stone","count":1,"buyer":"Di"}])");
}

TEST(Feed, AnEventOfTheWrongShapeMakesTheWholeAnswerUnreadable) {
    NetworkApp net;
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"events null", R"({"success":true,"events":null})"},
        {"no at", R"({"success":true,"events":[{"id":"1","type":"VOTE","data":{"service":"s"}}]})"},
        {"a player without name", R"({"success":true,"events":[{"id":"1","type":"VOTE","at":"t","player":{"uuid":"u"},"data":{"service":"s"}}]})"},
        {"type a number", R"({"success":true,"events":[{"id":"1","type":1,"at":"t"}]})"},
        {"at given twice", R"({"success":true,"events":[{"id":"1","type":"X","at":"t","at":"u"}]})"},
    };
    for (const auto& [what, body] : cases) {
        net.server.on("GET", NetworkApp::api("/feed"), Reply::ok(body));
        EXPECT_EQ(code_of(net.app.call("get_feed")), "network") << what;
    }
    net.server.on("GET", NetworkApp::api("/feed"), Reply::ok(R"({"success":true})"));
    EXPECT_EQ(net.app.call("get_feed").json, "[]");
}

// ---- player counts ----

TEST(PlayerCounts, CountsAndStatesAreMappedOntoTheModeIds) {
    NetworkApp net({keyed_mode("zeta", "k-online"), keyed_mode("alpha", "k-nostatus"), keyed_mode("mid", "k-mixed"),
                    keyed_mode("odd", "k-odd"), keyed_mode("gone", "k-absent"), keyed_mode("all", std::nullopt),
                    keyed_mode("Upper", "k-repeat")});
    std::string body = R"({"success":true,"onlinePlayers":321,"modes":[
        {"key":"k-online","players":12,"status":"ONLINE"},
        {"key":"k-nostatus","players":3},
        {"key":"k-mixed","players":4,"status":"Online"},
        {"key":"k-odd","players":0,"status":"starting"},
        {"key":"k-repeat","players":5,"status":"online"},
        {"key":"k-repeat","players":7,"status":null},
        {"key":"k-nobody","players":99,"status":"maintenance"}
    ]})";
    net.server.on("GET", NetworkApp::api("/players"), Reply::ok(body));
    Answer a = net.app.call("get_player_counts");
    EXPECT_EQ(a.json, R"({"players":{"Upper":7,"all":321,"alpha":3,"mid":4,"odd":0,"zeta":12},)"
                      R"("status":{"Upper":"online","zeta":"online"}})");

    net.server.on("GET", NetworkApp::api("/players"), Reply::ok(R"({"success":true,"onlinePlayers":8})"));
    EXPECT_EQ(net.app.call("get_player_counts").json, R"({"players":{"all":8},"status":{}})");

    for (const char* bad : {R"({"success":true,"onlinePlayers":8,"modes":null})",
                            R"({"success":true,"onlinePlayers":-1})", R"({"success":true,"onlinePlayers":3.5})",
                            R"({"success":true,"onlinePlayers":4294967296})", R"({"success":true,"modes":[]})",
                            R"({"success":true,"onlinePlayers":1,"modes":[{"key":"k","players":-1}]})",
                            R"({"success":true,"onlinePlayers":1,"modes":[{"players":1}]})"}) {
        net.server.on("GET", NetworkApp::api("/players"), Reply::ok(bad));
        EXPECT_EQ(code_of(net.app.call("get_player_counts")), "network") << bad;
    }
}

TEST(PlayerCounts, NoModesGiveTwoEmptyObjects) {
    NetworkApp net(std::vector<corv::modes::GameMode>{});
    net.server.on("GET", NetworkApp::api("/players"), Reply::ok(R"({"success":true,"onlinePlayers":8,"modes":[{"key":"k","players":1}]})"));
    EXPECT_EQ(net.app.call("get_player_counts").json, R"({"players":{},"status":{}})");
}

// ---- Discord ----

TEST(DiscordOnline, TheInvitesPresenceCountOrZero) {
    NetworkApp net;
    const std::string target = "/api/v10/invites/corvath?with_counts=true";
    const std::vector<std::pair<std::string, const char*>> cases = {
        {R"({"code":"corvath","approximate_member_count":9000,"approximate_presence_count":1234,"guild":{"id":"1"}})", "1234"},
        {"{}", "0"},
        {R"({"approximate_presence_count":null})", "0"},
        {R"({"approximate_presence_count":1234.5})", nullptr},
        {R"({"approximate_presence_count":-1})", nullptr},
        {R"({"approximate_presence_count":"1234"})", nullptr},
        {R"({"approximate_presence_count":1,"approximate_presence_count":2})", nullptr},
    };
    for (const auto& [body, want] : cases) {
        net.server.on("GET", target, Reply::ok(body));
        Answer a = net.app.call("get_discord_online");
        if (want) EXPECT_EQ(a.json, want) << body;
        else EXPECT_EQ(code_of(a), "network") << body;
    }
    EXPECT_EQ(net.server.count(target), cases.size());
}

}  // namespace
