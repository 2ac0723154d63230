// The GTK shell in real windows: a probe program around the shell (tests/window/)
// runs under Xvfb on a private D-Bus session with a private home, and
// WebKitWebDriver drives its pages: the commands and their replies, the
// pages' policy, events, the windows of other origins, the close request, a
// second start and a restart, the tray and the file picker. DOM state and the
// replies the pages get are the oracle.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/config/assets.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/version.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/window_session.hpp"

namespace fs = std::filesystem;
using corv::json::Value;
using corv::test::compact;
using corv::test::WebDriver;
using Env = corv::test::WindowEnv;
using Reply = corv::test::PageReply;

namespace {

constexpr auto kStartLimit = corv::test::kWindowStartLimit;

Value parse(const std::string& text) { return corv::test::parse_json(text); }

const std::string kProbe = (corv::test::binary_dir() / "tests/corv_shell_probe").string();

using corv::test::wait_exit;


class ShellWindows : public corv::test::WindowSuite {
protected:
    static inline std::string main_handle;
    static inline std::optional<Value> first_state;

    static void SetUpTestSuite() {
        if (!open_session()) return;
        if (driver->start_session(kProbe).empty()) {
            skip_reason = "no WebDriver session: " + session->log();
            return;
        }
        main_handle = driver->handles().at(0);
        wait_for_script("return document.readyState === 'complete' && location.href;");
        first_state = invoke("probe_state").body;
    }

    void SetUp() override {
        WindowSuite::SetUp();
        if (IsSkipped()) return;
        driver->switch_to(main_handle);
    }

    // Opens a window through the stub's command (or finds it open from an
    // earlier test), then waits for its probe page.
    static std::string open_probe_window(const std::string& label, const std::string& url) {
        driver->switch_to(main_handle);
        Reply r = invoke("probe_open_window", R"({"label":")" + label + R"(","url":")" + url + R"(","title":"probe"})");
        bool open = r.status == 200 || r.body == Value("a window with label `" + label + "` already exists");
        EXPECT_TRUE(open) << compact(r.body);
        std::string full = url.find(':') == std::string::npos ? "corv://localhost/" + url : url;
        std::string handle = handle_of(full);
        EXPECT_FALSE(handle.empty()) << "no window shows " << url;
        driver->switch_to(handle);
        wait_for_script("return typeof window.probeInvoke === 'function';");
        return handle;
    }

    // A call made by the probe page of the current window.
    static Reply probe_invoke(const std::string& command, const std::string& args_json = "{}") {
        Value args = Value::array();
        args.push_back(command);
        args.push_back(parse(args_json));
        Value result = driver->execute_async(
            "const [c, a, done] = arguments; window.probeInvoke(c, a).then((r) => done(JSON.stringify(r)),"
            " (e) => done(JSON.stringify({ status: 0, body: String(e) })));",
            std::move(args));
        Value reply = parse(result.is_string() ? result.as_string() : "null");
        Reply r;
        if (const Value* s = reply.find("status")) r.status = static_cast<long>(s->as_i64().value_or(0));
        if (const Value* b = reply.find("body")) r.body = *b;
        return r;
    }

    static Value probe_events() { return parse(driver->execute("return JSON.stringify(window.__probeEvents);").as_string()); }

    // Waits until the probe page of the current window has received `count` events.
    static Value wait_for_events(std::size_t count) {
        wait_for_script("return window.__probeEvents.length >= " + std::to_string(count) + ";");
        return probe_events();
    }
};

TEST_F(ShellWindows, MainWindowStartsHiddenAfterSetupAndShowsOnShow) {
    ASSERT_TRUE(first_state.has_value());
    EXPECT_EQ(compact(*first_state->find("setupRan")), "true");
    EXPECT_EQ(compact(*first_state->find("mainVisible")), "false") << "the configuration creates the window hidden";
    EXPECT_EQ(driver->url(), "corv://localhost/index.html");

    EXPECT_EQ(invoke("probe_show").status, 200);
    Value state = invoke("probe_state").body;
    EXPECT_EQ(compact(*state.find("mainVisible")), "true");
    // The configured size, as the page sees it.
    EXPECT_EQ(compact(driver->execute("return [window.innerWidth, window.innerHeight];")), "[1280,800]");

    // It cannot be made smaller than its minimum size.
    Value rect = Value::object();
    rect.set("width", 600);
    rect.set("height", 400);
    driver->request("POST", "/session/" + driver->session() + "/window/rect", rect);
    EXPECT_EQ(compact(wait_for_script("return window.innerWidth !== 1280 && [window.innerWidth, window.innerHeight];")),
              "[1024,680]");
}

TEST_F(ShellWindows, CommandsFromTheMainPageGetTheirReplies) {
    struct Case {
        std::string command, args;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"get_launcher_version", "{}", 200, corv::test::launcher_version_json()},
        {"probe_fail", "{}", 400, R"({"code":"internal","message":"probe failure"})"},
        // Answered later from another thread.
        {"probe_async", "{}", 200, R"("async-ok")"},
        // The handler kept no reply: the call still settles.
        {"probe_drop", "{}", 500, R"("command probe_drop gave no answer")"},
        {"no_such_command", "{}", 400, R"("command no_such_command not found")"},
        {"probe_echo", R"({"modeId":"skyblock","list":[1,2],"t":"é \"q\""})", 200,
         R"({"window":"main","args":{"modeId":"skyblock","list":[1,2],"t":"é \"q\""}})"},
        // Shell commands, after the window's grants.
        {"plugin:window|is_maximized", "{}", 200, "false"},
        {"plugin:app|version", "{}", 200, corv::test::launcher_version_json()},
        {"plugin:event|listen", "{}", 400,
         R"("invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event")"},
        {"plugin:event|listen", R"({"event":""})", 400, R"("missing event name")"},
        {"plugin:dialog|save", "{}", 403, R"("Command plugin:dialog|save not allowed by ACL")"},
        {"plugin:window|show", "{}", 403, R"("Command plugin:window|show not allowed by ACL")"},
        {"plugin:autostart|enable", "{}", 403, R"("Command plugin:autostart|enable not allowed by ACL")"},
        {"plugin:opener|open_url", R"({"url":"https://example.org"})", 403,
         R"("Command plugin:opener|open_url not allowed by ACL")"},
        // Granted, not the shell's own: offered to the application, which may decline.
        {"plugin:log|log", R"({"level":3,"message":"m"})", 200, R"("logged")"},
        {"plugin:updater|check", "{}", 400, R"("plugin:updater|check is not supported")"},
    };
    for (const Case& c : cases) {
        Reply r = invoke(c.command, c.args);
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.body, parse(c.body)) << c.command << ": " << compact(r.body);
    }
}

TEST_F(ShellWindows, PagesCarryThePolicyAndInlineScriptsDoNotRun) {
    Value got = parse(driver
                          ->execute_async(R"(
const done = arguments[0];
const head = async (p) => { const r = await fetch(p); return { status: r.status,
  csp: r.headers.get('Content-Security-Policy'), type: r.headers.get('Content-Type'), text: await r.text() }; };
Promise.all(['/index.html', '/console.html', '/', '/some/route', '/assets/missing.js', '/missing.css']
  .map(head)).then((rs) => done(JSON.stringify(rs)), (e) => done(JSON.stringify(String(e))));
)")
                          .as_string());
    ASSERT_TRUE(got.is_array()) << compact(got);
    ASSERT_EQ(got.as_array().size(), 6u);
    auto field = [&](std::size_t i, const char* name) {
        const Value* v = got.as_array()[i].find(name);
        return v != nullptr ? *v : Value{};
    };
    std::string policy = corv::app::content_security_policy_header("/index.html");
    for (std::size_t i : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(field(i, "status"), Value(200)) << i;
        EXPECT_EQ(field(i, "csp"), Value(policy)) << i;
    }
    EXPECT_NE(field(3, "text").as_string().find("<div id=\"root\">"), std::string::npos) << "a route is the main page";
    // A missing file is missing: never the main page in place of a script or style.
    EXPECT_EQ(field(4, "status"), Value(404));
    EXPECT_EQ(field(4, "csp"), Value{});
    EXPECT_EQ(field(5, "status"), Value(404));

    // An inline script added to the main page is blocked by the policy.
    Value blocked = driver->execute_async(R"(
const done = arguments[0];
let violation = '';
document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; });
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true;';
document.head.appendChild(s);
setTimeout(() => done(JSON.stringify({ ran: window.__inlineRan === true, violation })), 0);
)");
    Value blocked_v = parse(blocked.as_string());
    EXPECT_EQ(*blocked_v.find("ran"), Value(false));
    EXPECT_NE(blocked_v.find("violation")->as_string().find("script-src"), std::string::npos);

    // The probe page's own inline script stays inert while its file script runs.
    open_probe_window("console", "probe.html");
    EXPECT_EQ(driver->execute("return [typeof window.probeInvoke, window.__inlineRan === undefined];"),
              parse(R"(["function",true])"));
}

TEST_F(ShellWindows, EventsReachTheAppWindowsThatListen) {
    std::string console = open_probe_window("console", "probe.html");
    ASSERT_EQ(probe_invoke("plugin:event|listen", R"({"event":"corv://probe"})").status, 200);
    ASSERT_EQ(probe_invoke("plugin:event|listen", R"({"event":"corv://game-log"})").status, 200);
    std::size_t seen = probe_events().as_array().size();

    // A payload that must arrive intact: quotes, backslashes, a closing script
    // tag, a line separator and non-ASCII text.
    const std::string payload = R"({"n":1,"text":"</script> \" \\ ' \u2028 é","list":[true,null]})";
    struct Emit {
        std::string event, target;
        bool thread;
    };
    const Emit emits[] = {
        {"corv://not-listened", "all", false},  // nobody listens: dropped
        {"corv://probe", "all", false},
        {"corv://game-log", "console", false},
        {"corv://probe", "all", true},          // emitted from another thread
    };
    driver->switch_to(main_handle);
    for (const Emit& e : emits) {
        Value args = Value::object();
        args.set("event", e.event);
        args.set("payload", payload);
        args.set("target", e.target);
        args.set("thread", e.thread);
        ASSERT_EQ(invoke("probe_emit", compact(args)).status, 200);
    }
    driver->switch_to(console);
    Value events = wait_for_events(seen + 3);
    ASSERT_EQ(events.as_array().size(), seen + 3) << compact(events);
    const char* expected[] = {"corv://probe", "corv://game-log", "corv://probe"};
    for (std::size_t i = 0; i < 3; ++i) {
        const Value& got = events.as_array()[seen + i];
        EXPECT_EQ(*got.find("event"), Value(expected[i]));
        EXPECT_EQ(*got.find("payload"), parse(payload));
    }

    // After unlisten the event no longer arrives; a second event marks the point.
    ASSERT_EQ(probe_invoke("plugin:event|unlisten", R"({"event":"corv://probe"})").status, 200);
    driver->switch_to(main_handle);
    ASSERT_EQ(invoke("probe_emit", R"({"event":"corv://probe","payload":"1","target":"all"})").status, 200);
    ASSERT_EQ(invoke("probe_emit", R"({"event":"corv://game-log","payload":"2","target":"console"})").status, 200);
    driver->switch_to(console);
    events = wait_for_events(seen + 4);
    ASSERT_EQ(events.as_array().size(), seen + 4) << compact(events);
    EXPECT_EQ(*events.as_array().back().find("event"), Value("corv://game-log"));
    EXPECT_EQ(*events.as_array().back().find("payload"), Value(2));

    // A channel of a shell command reaches the calling page in the order sent.
    ASSERT_EQ(probe_invoke("plugin:updater|download", R"({"onEvent":"__CHANNEL__:4000000000"})").status, 200);
    events = wait_for_events(seen + 7);
    ASSERT_EQ(events.as_array().size(), seen + 7) << compact(events);
    const char* sent[] = {R"({"event":"Started","data":{"contentLength":2}})",
                          R"({"event":"Progress","data":{"chunkLength":2}})", R"({"event":"Finished"})"};
    for (std::size_t i = 0; i < 3; ++i) {
        const Value& got = events.as_array()[seen + 4 + i];
        EXPECT_EQ(*got.find("event"), Value("channel"));
        EXPECT_EQ(got.find("id")->as_u64(), 4000000000u);
        EXPECT_EQ(got.find("index")->as_u64(), i);
        EXPECT_EQ(*got.find("payload"), parse(sent[i]));
    }

    // The shell's own resize event goes to the resized window's page.
    ASSERT_EQ(probe_invoke("plugin:event|listen", R"({"event":"window://resized"})").status, 200);
    Value rect = Value::object();
    rect.set("width", 700);
    rect.set("height", 500);
    driver->request("POST", "/session/" + driver->session() + "/window/rect", rect);
    Value found = wait_for_script(
        "const r = window.__probeEvents.filter((e) => e.event === 'window://resized'"
        " && e.payload.width === 700 && e.payload.height === 500); return r.length > 0 && JSON.stringify(r);");
    ASSERT_TRUE(found.is_string()) << "no window://resized event with the new size";
}

TEST_F(ShellWindows, PagesOfOtherOriginsAndWebWindowsAreRefused) {
    // A web window showing a document of the application's other scheme.
    std::string web = open_probe_window("web-probe", "corv-art://localhost/probe.html");
    struct Case {
        std::string command, args;
    };
    const Case cases[] = {
        {"get_launcher_version", "{}"},
        {"probe_state", "{}"},
        {"plugin:event|listen", R"({"event":"corv://probe"})"},
        {"plugin:window|is_maximized", "{}"},
        {"plugin:process|exit", R"({"code":3})"},
    };
    for (const Case& c : cases) {
        Reply r = probe_invoke(c.command, c.args);
        EXPECT_EQ(r.status, 403) << c.command;
        EXPECT_EQ(r.body, Value("Command " + c.command + " not allowed by ACL")) << c.command;
    }

    // Events never go to a web window, even one that installed a receiver.
    std::string console = open_probe_window("console", "probe.html");
    ASSERT_EQ(probe_invoke("plugin:event|listen", R"({"event":"corv://mark"})").status, 200);
    std::size_t seen = probe_events().as_array().size();
    driver->switch_to(main_handle);
    ASSERT_EQ(invoke("probe_emit", R"({"event":"corv://mark","payload":"{}","target":"all"})").status, 200);
    driver->switch_to(console);
    wait_for_events(seen + 1);
    driver->switch_to(web);
    EXPECT_EQ(compact(probe_events()), "[]");
    EXPECT_EQ(driver->url(), "corv-art://localhost/probe.html");

    // The main window does not leave the application's origin, and opens no
    // window. A refused navigation never finishes loading: the driver gives up
    // after the page-load limit, long after an allowed one would have loaded.
    driver->switch_to(main_handle);
    driver->set_page_load_timeout(3000);
    for (const char* url : {"corv-art://localhost/probe.html", "http://127.0.0.1:9/", "about:blank"}) {
        driver->navigate(url);
        EXPECT_EQ(driver->url(), "corv://localhost/index.html") << url;
    }
    driver->set_page_load_timeout(300000);
    EXPECT_EQ(driver->execute("return window.open('corv://localhost/probe.html') === null;"), Value(true));
    EXPECT_EQ(compact(invoke("get_launcher_version").body), corv::test::launcher_version_json())
        << "the main page is still the application's";
}

TEST_F(ShellWindows, CloseRequestOfTheMainWindowGoesThroughTheCloseHandler) {
    ASSERT_EQ(invoke("plugin:window|close").status, 200);
    Value state;
    for (int i = 0; i < 200; ++i) {
        state = invoke("probe_state").body;
        if (state.find("closeRequests")->as_i64() >= 1) break;
    }
    EXPECT_EQ(state.find("closeRequests")->as_i64(), 1);
    // The handler kept the window.
    EXPECT_EQ(invoke("get_launcher_version").status, 200);
    bool main_listed = false;
    for (const Value& label : state.find("windows")->as_array()) main_listed |= label.as_string() == "main";
    EXPECT_TRUE(main_listed);
}

TEST_F(ShellWindows, SecondStartHandsItsArgumentsToTheFirstAndExitsZero) {
    corv::test::Child second = corv::test::start_in_group({kProbe, "--minimized", "second-start"}, child_env, *dir / "second.log");
    std::optional<int> code = wait_exit(second, kStartLimit);
    ASSERT_TRUE(code.has_value()) << "the second start did not end";
    EXPECT_EQ(*code, 0) << corv::test::read_file(*dir / "second.log");

    Value state = invoke("probe_state").body;
    const Value* starts = state.find("secondStarts");
    ASSERT_NE(starts, nullptr) << compact(state);
    ASSERT_EQ(starts->as_array().size(), 1u) << compact(state);
    const Value::Array& args = starts->as_array()[0].as_array();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], Value("--minimized"));
    EXPECT_EQ(args[2], Value("second-start"));
}

TEST_F(ShellWindows, RestartReplacesTheProcessWhichTakesTheNameAgain) {
    // Its own name on the bus, beside the driven instance. The restarted
    // process exits 5 only when it ran its setup, that is, when it became the
    // primary instance again instead of handing its arguments to a ghost.
    corv::test::Child probe = corv::test::start_in_group({kProbe, "--app-id", "com.corvath.probe.restart", "--restart-once"}, child_env,
                                    *dir / "restart.log");
    std::optional<int> code = wait_exit(probe, kStartLimit);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 5) << corv::test::read_file(*dir / "restart.log");
}

TEST_F(ShellWindows, TrayIsBuiltWhenAnIndicatorLibraryLoads) {
    Value state = invoke("probe_state").body;
    std::string tray = state.find("tray")->as_string();
    if (tray == "unsupported") GTEST_SKIP() << "no app-indicator library on this machine";
    EXPECT_EQ(tray, "built");
    EXPECT_TRUE(fs::exists(*dir / "run" / "com.corvath.launcher" / "corv-tray.png"));
}

TEST_F(ShellWindows, FilePickerOpensOverTheWindowWithoutHoldingTheShell) {
    // The picker waits for the player; the page's call stays pending meanwhile
    // and the shell goes on answering. (Last of the driven tests: it stays open.)
    driver->execute(R"(
window.__picked = 'pending';
fetch('ipc://localhost/' + encodeURIComponent('plugin:dialog|open'), { method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ options: { title: 'Choisir options.txt', multiple: false,
    filters: [{ name: 'Options', extensions: ['txt', '*.bad'] }] } }) })
  .then((r) => r.text()).then((t) => { window.__picked = t; });
return true;)");
    Value state;
    bool shown = false;
    for (int i = 0; i < 400 && !shown; ++i) {
        state = invoke("probe_state").body;
        for (const Value& title : state.find("shownTitles")->as_array()) shown |= title == Value("Choisir options.txt");
    }
    EXPECT_TRUE(shown) << compact(state);
    EXPECT_EQ(driver->execute("return window.__picked;"), Value("pending"));
    EXPECT_EQ(compact(invoke("get_launcher_version").body), corv::test::launcher_version_json());
}

TEST_F(ShellWindows, WithoutASessionBusTheProgramRunsOnItsOwn) {
    // No bus to find the running instance on: this start is an instance of its own.
    Env env = child_env;
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (*dir / "no-such-bus").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string stderr_text;
    };
    const Case cases[] = {
        {{kProbe, "--exit-code", "7"}, 7, ""},
        {{kProbe, "--fail-setup"}, 1, "probe setup failed on purpose"},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path log = *dir / ("alone-" + std::to_string(n++) + ".log");
        corv::test::Child probe = corv::test::start_in_group(c.args, env, log);
        std::optional<int> code = wait_exit(probe, kStartLimit);
        ASSERT_TRUE(code.has_value());
        std::string output = corv::test::read_file(log);
        EXPECT_EQ(*code, c.code) << output;
        if (!c.stderr_text.empty()) {
            EXPECT_NE(output.find(c.stderr_text), std::string::npos) << output;
        }
    }
}

}  // namespace
