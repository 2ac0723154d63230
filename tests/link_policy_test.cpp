/*
 * The tests check the address policy first as plain functions, with tables of addresses and hosts,
 * and then through the window commands and the hide, show and quit functions. Those later tests
 * each build an AppFixture, whose fake shell records opened addresses, windows, events and the
 * exit code, so a test acts through the app and then reads the shell. The visibility tests share
 * one path: a close request on the main window either hides the windows and notes the open ones in
 * hidden_windows, or quits. show_main_window later brings them back and empties that list. The
 * tray state has to be set before the close request, because it decides between the two.
 */
#include <gtest/gtest.h>

#include "app/desktop/link_policy.hpp"
#include "app/desktop/visibility.hpp"
#include "app/desktop/windows.hpp"
#include "app/commands/events.hpp"
#include "tests/support/app_fixture.hpp"

using corv::app::CommandError;
using corv::app::HostList;
using corv::test::AppFixture;

namespace {

// Two failures are kept apart. Text that cannot be read as an address gives invalid_url, while an
// address that parses but has the wrong scheme or host gives url_not_allowed. So "corvath.net",
// which has no scheme, is invalid, but "javascript:alert(1)" parses and is refused for its scheme.
TEST(LinkPolicy, CheckUrl) {
    struct Case {
        HostList list;
        const char* url;
        const char* code;  // nullptr: allowed
    };
    const Case cases[] = {
        // Both lists: https only, exact hosts.
        {HostList::Narrow, "https://corvath.net/", nullptr},
        {HostList::Narrow, "https://www.corvath.net/wiki?page=1#top", nullptr},
        {HostList::Narrow, "https://discord.gg/corvath", nullptr},
        {HostList::Narrow, "https://discord.com/invite/x", nullptr},
        {HostList::Narrow, "https://corvath.net:8443/with-port", nullptr},
        {HostList::Narrow, "https://store.corvath.net/", "url_not_allowed"},  // external list only
        {HostList::Narrow, "https://www.youtube.com/watch?v=1", "url_not_allowed"},
        {HostList::Narrow, "http://corvath.net/", "url_not_allowed"},
        {HostList::External, "https://store.corvath.net/rank", nullptr},
        {HostList::External, "https://CORVATH.NET/", nullptr},  // the parser lower-cases hosts
        {HostList::External, "https://www.microsoft.com/", nullptr},
        {HostList::External, "https://microsoft.com/", nullptr},
        {HostList::External, "https://youtu.be/abc", nullptr},
        {HostList::External, "https://youtube.com/", nullptr},
        {HostList::External, "https://login.live.com/oauth20_remoteconnect.srf", nullptr},
        {HostList::External, "https://a.b.live.com/", nullptr},
        {HostList::External, "https://live.com/", "url_not_allowed"},  // the domain itself is not a subdomain
        {HostList::External, "https://evillive.com/", "url_not_allowed"},
        {HostList::External, "https://live.com.evil.net/", "url_not_allowed"},
        {HostList::External, "https://corvath.net.evil.net/", "url_not_allowed"},
        {HostList::External, "https://evil.net/?r=https://corvath.net", "url_not_allowed"},
        {HostList::External, "https://corvath.net@evil.net/", "url_not_allowed"},
        {HostList::External, "https://user:pw@corvath.net/", nullptr},  // user information is not looked at
        {HostList::External, "http://corvath.net/", "url_not_allowed"},
        {HostList::External, "HTTPS://corvath.net/", nullptr},  // schemes are lower-cased too
        {HostList::External, "javascript:alert(1)", "url_not_allowed"},
        {HostList::External, "file:///etc/passwd", "url_not_allowed"},
        {HostList::External, "corvath.net", "invalid_url"},
        {HostList::External, "https://", "invalid_url"},
        {HostList::External, "", "invalid_url"},
    };
    for (const auto& c : cases) {
        auto checked = corv::app::check_url(c.list, c.url);
        // An allowed address has no error to read, so the row ends here.
        if (!c.code) {
            EXPECT_TRUE(checked.ok()) << c.url;
            continue;
        }
        // A wrongly accepted address ends the whole test, since reading error() below needs a
        // failed result.
        ASSERT_FALSE(checked.ok()) << c.url;
        const CommandError& error = checked.error();
        EXPECT_EQ(error.code, c.code) << c.url;
        // The code is a C string, so it is wrapped to compare characters and not pointers. A
        // refusal quotes the address exactly as it was passed in; for unreadable text the wording
        // is left open and only has to be non-empty.
        if (std::string_view(c.code) == "url_not_allowed")
            EXPECT_EQ(error.message, std::string(c.url) + " is not an allowed site");
        else
            EXPECT_FALSE(error.message.empty());
    }
}

// The scheme and host arrive already split and are compared as they are, without trimming: "https
// " with a trailing space is refused. Lower-casing is the parser's work and happens before this
// function is reached.
TEST(LinkPolicy, IsAllowedHostLooksAtSchemeAndHostOnly) {
    EXPECT_TRUE(corv::app::is_allowed_host(HostList::Narrow, "https", "discord.gg"));
    EXPECT_FALSE(corv::app::is_allowed_host(HostList::Narrow, "https ", "discord.gg"));
    EXPECT_FALSE(corv::app::is_allowed_host(HostList::Narrow, "wss", "discord.gg"));
    EXPECT_FALSE(corv::app::is_allowed_host(HostList::External, "https", ""));
    EXPECT_FALSE(corv::app::is_allowed_host(HostList::External, "https", "live.com"));
    EXPECT_TRUE(corv::app::is_allowed_host(HostList::External, "https", "x.live.com"));
}

// ---- the window commands ----

TEST(Windows, OpenExternalHandsAllowedAddressesToTheDesktop) {
    AppFixture f;
    // The shell receives the address as the parser writes it back, not the caller's text:
    // CORVATH.net goes in and corvath.net comes out.
    auto a = f.call("open_external", R"({"url":"https://CORVATH.net/shop"})");
    EXPECT_EQ(a.json, "null");
    EXPECT_TRUE(a.before_return);
    EXPECT_EQ(f.shell.opened_urls(), std::vector<std::string>{"https://corvath.net/shop"});

    // A refusal has to happen before the shell is asked, so the list of opened addresses still
    // holds just the first one.
    a = f.call("open_external", R"({"url":"http://corvath.net/"})");
    EXPECT_EQ(a.json, R"({"code":"url_not_allowed","message":"http://corvath.net/ is not an allowed site"})");
    EXPECT_EQ(f.shell.opened_urls().size(), 1u);

    // This address passes the policy, so the failure comes from the desktop itself. It is reported
    // under its own code, with the shell's text carried over unchanged.
    f.shell.fail_open_url("no handler for https");
    a = f.call("open_external", R"({"url":"https://youtu.be/x"})");
    EXPECT_EQ(a.json, R"({"code":"opener","message":"no handler for https"})");
}

TEST(Windows, ConsoleIsBuiltOnceThenBroughtForward) {
    AppFixture f;
    EXPECT_EQ(f.call("open_console").json, "null");
    auto console = f.shell.window("console");
    ASSERT_TRUE(console.has_value());
    EXPECT_EQ(console->spec.url, "console.html");
    EXPECT_EQ(console->spec.title, "Console du jeu");
    EXPECT_EQ(console->spec.width, 900);
    EXPECT_EQ(console->spec.height, 560);
    EXPECT_EQ(console->spec.min_width, 520);
    EXPECT_EQ(console->spec.min_height, 320);
    EXPECT_FALSE(console->spec.decorations);
    EXPECT_EQ(console->spec.background_rgba, 0x120A10FFu);

    // Hiding the window first makes the second call prove that an existing console is shown again
    // as well as focused. One focus in total also means that building the window did not count as
    // one.
    f.shell.hide("console");
    EXPECT_EQ(f.call("open_console").json, "null");
    EXPECT_EQ(f.shell.windows_created(), 1);
    // Looked up again, so the checks below see the state after the second call and not an earlier
    // copy.
    console = f.shell.window("console");
    EXPECT_TRUE(console->visible);
    EXPECT_EQ(console->focuses, 1);
}

TEST(Windows, WebWindowsByLabel) {
    AppFixture f;
    EXPECT_EQ(f.call("open_web", R"({"url":"https://corvath.net/rules","title":"Règles","label":"rules"})").json,
              "null");
    // The window's name is the label behind a "web-" prefix: label "rules" gives "web-rules".
    auto web = f.shell.window("web-rules");
    ASSERT_TRUE(web.has_value());
    EXPECT_EQ(web->spec.url, "https://corvath.net/rules");
    EXPECT_EQ(web->spec.title, "Règles");
    EXPECT_TRUE(web->spec.maximized);
    EXPECT_EQ(web->spec.width, 1280);
    EXPECT_EQ(web->spec.min_height, 640);

    // The same label again: the first window comes forward, unchanged.
    EXPECT_EQ(f.call("open_web", R"({"url":"https://discord.gg/x","title":"Discord","label":"rules"})").json, "null");
    // discord.gg is itself an allowed host, so the second address was not refused. It is ignored
    // because the label is already taken.
    EXPECT_EQ(f.shell.windows_created(), 1);
    EXPECT_EQ(f.shell.window("web-rules")->spec.url, "https://corvath.net/rules");

    // The external list accepts store.corvath.net, so this refusal shows that web windows are held
    // to the narrow list.
    auto refused = f.call("open_web", R"({"url":"https://store.corvath.net/","title":"Boutique","label":"store"})");
    EXPECT_EQ(refused.json,
              R"({"code":"url_not_allowed","message":"https://store.corvath.net/ is not an allowed site"})");

    // The address is fine here and the space in the label is what fails. The answer is parsed
    // rather than compared whole, because just its code is fixed.
    auto bad_label = f.call("open_web", R"({"url":"https://corvath.net/","title":"x","label":"a b"})");
    auto parsed = corv::json::parse(bad_label.json);
    // get_if gives null when parsing failed, so the assertion below covers both a bad parse and a
    // missing code before the pointer is used.
    auto* v = std::get_if<corv::json::Value>(&parsed);
    ASSERT_TRUE(v && v->find("code"));
    EXPECT_EQ(v->find("code")->as_string(), "window");
    // Neither refusal may leave a window behind, so the count from the first call still stands.
    EXPECT_EQ(f.shell.windows_created(), 1);
}

// ---- hiding to the tray and coming back ----

std::vector<std::string> visibility_payloads(corv::test::FakeShell& shell) {
    // The recorded order is kept, so a test can compare the whole run of announcements and not
    // just the last one.
    std::vector<std::string> out;
    for (const auto& e : shell.events_named(corv::app::events::Visibility::name)) out.push_back(e.payload);
    return out;
}

// A close request hides all the windows but records just those that were visible. Showing works
// from that record, which is why web-rules, hidden from the beginning, is neither listed nor
// brought back.
TEST(Visibility, ClosingMainHidesEveryWindowAndShowingBringsBackTheOpenOnes) {
    AppFixture f;
    f.app->set_tray_available(true);
    f.shell.add_window("main", true);
    f.shell.add_window("console", true);
    f.shell.add_window("web-rules", false);  // closed before: must stay closed
    int updates = 0, refreshes = 0;
    f.app->set_show_hooks({[&] { ++updates; }, [&] { ++refreshes; }});

    bool prevented =
        f.shell.run_on_main([&] { return corv::app::on_main_window_event(*f.app, "main", corv::app::WindowEvent::CloseRequested); });
    // True tells the caller to drop the default close, so the window survives and can be shown
    // again.
    EXPECT_TRUE(prevented);
    EXPECT_FALSE(f.shell.window("main")->visible);
    EXPECT_FALSE(f.shell.window("console")->visible);
    EXPECT_EQ(f.app->hidden_windows().copy(), (std::vector<std::string>{"main", "console"}));
    EXPECT_FALSE(f.presence->current().visible);
    EXPECT_EQ(visibility_payloads(f.shell), std::vector<std::string>{R"({"visible":false})"});
    EXPECT_FALSE(f.shell.exit_code().has_value());

    f.shell.run_on_main([&] { corv::app::show_main_window(*f.app); });
    EXPECT_TRUE(f.shell.window("main")->visible);
    EXPECT_TRUE(f.shell.window("console")->visible);
    EXPECT_FALSE(f.shell.window("web-rules")->visible);
    EXPECT_EQ(f.shell.window("main")->focuses, 1);
    // The record is used up by the show, so the next hide starts from an empty list.
    EXPECT_TRUE(f.app->hidden_windows().copy().empty());
    EXPECT_TRUE(f.presence->current().visible);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(refreshes, 1);

    // Shown again while visible: focused again, announced again, hooks offered again.
    f.shell.run_on_main([&] { corv::app::show_main_window(*f.app); });
    EXPECT_EQ(f.shell.window("main")->focuses, 2);
    EXPECT_EQ(visibility_payloads(f.shell),
              (std::vector<std::string>{R"({"visible":false})", R"({"visible":true})", R"({"visible":true})"}));
    EXPECT_EQ(updates, 2);
}

// An unknown visibility does not count as visible. The console is still hidden, so nothing stays
// on screen, but it is left out of the list of windows to bring back.
TEST(Visibility, AWindowWhoseVisibilityCannotBeReadIsHiddenButNotRecorded) {
    AppFixture f;
    f.app->set_tray_available(true);
    f.shell.add_window("main", true);
    f.shell.add_window("console", true);
    f.shell.set_visibility_unreadable("console");
    f.shell.run_on_main([&] { return corv::app::on_main_window_event(*f.app, "main", corv::app::WindowEvent::CloseRequested); });
    EXPECT_FALSE(f.shell.window("console")->visible);
    EXPECT_EQ(f.app->hidden_windows().copy(), std::vector<std::string>{"main"});
}

// Each row breaks one condition for hiding to the tray and keeps the other, so either one alone is
// enough to make the close request quit.
TEST(Visibility, ClosingMainQuitsWithoutTrayOrWithCloseToTrayOff) {
    struct Case {
        const char* name;
        std::optional<bool> tray;
        bool close_to_tray;
    };
    const Case cases[] = {
        {"no tray on this desktop", false, true},
        {"tray never probed", std::nullopt, true},
        {"closeToTray off", true, false},
    };
    for (const auto& c : cases) {
        AppFixture f;
        // For the nullopt row the setter is not called, which leaves the tray state unset. Unset
        // has to act like no tray, or the windows could be hidden with no way back.
        if (c.tray) f.app->set_tray_available(*c.tray);
        // Set for every row, so no result leans on the default of the setting.
        f.state->settings.with([&](corv::SettingsStore& s) { s.settings.closeToTray = c.close_to_tray; });
        f.shell.add_window("main", true);
        bool prevented = f.shell.run_on_main(
            [&] { return corv::app::on_main_window_event(*f.app, "main", corv::app::WindowEvent::CloseRequested); });
        EXPECT_FALSE(prevented) << c.name;
        // The exit code is optional, and an empty optional is not equal to 0, so this also checks
        // that an exit was requested at all.
        EXPECT_EQ(f.shell.exit_code(), 0) << c.name;
        EXPECT_EQ(f.downloads_stopped(), true) << c.name;  // downloads stopped before leaving
    }
}

// The tray is available here, so what decides is the window and the kind of event: just a close
// request on "main" hides or quits. In the other cases nothing is hidden or announced.
TEST(Visibility, OtherWindowsAndEventsTakeTheDefaultCourse) {
    AppFixture f;
    f.app->set_tray_available(true);
    f.shell.add_window("main", true);
    f.shell.add_window("console", true);
    EXPECT_FALSE(corv::app::on_main_window_event(*f.app, "console", corv::app::WindowEvent::CloseRequested));
    EXPECT_FALSE(corv::app::on_main_window_event(*f.app, "main", corv::app::WindowEvent::Other));
    EXPECT_TRUE(f.shell.window("main")->visible);
    EXPECT_FALSE(f.shell.exit_code().has_value());
    EXPECT_TRUE(f.shell.events().empty());
}

// No window was added to the shell, so showing stops before the hooks and before the visibility
// announcement.
TEST(Visibility, ShowWithoutAMainWindowDoesNothing) {
    AppFixture f;
    int updates = 0;
    f.app->set_show_hooks({[&] { ++updates; }, nullptr});
    f.shell.run_on_main([&] { corv::app::show_main_window(*f.app); });
    EXPECT_EQ(updates, 0);
    EXPECT_TRUE(f.shell.events().empty());
}

// Quitting directly needs no window, tray or setting: downloads are stopped and the exit code is 0
// on a bare fixture.
TEST(Visibility, QuitStopsDownloadsAndExitsZero) {
    AppFixture f;
    f.shell.run_on_main([&] { corv::app::quit_app(*f.app); });
    EXPECT_EQ(f.downloads_stopped(), true);
    EXPECT_EQ(f.shell.exit_code(), 0);
}

}  // namespace
