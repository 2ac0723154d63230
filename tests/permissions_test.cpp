// The command grants of the windows: what the application's own pages may ask
// of the shell, and that nothing else may.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/config/permissions.hpp"
#include "app/config/shell_commands.hpp"

using namespace corv::app;

namespace {

const std::string_view kPrefix = "plugin:";

}  // namespace

// Which shell commands are granted at all is checked from the front-end's
// side: its tests read the grants from the contract the build writes and find
// every shell command its sources call among them.
TEST(Permissions, TableIsOrderedAndWellFormed) {
    auto table = allowed_commands();
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::string_view key = table[i].key;
        SCOPED_TRACE(std::string(key));
        ASSERT_TRUE(key.starts_with(kPrefix));
        auto bar = key.find('|');
        ASSERT_NE(bar, std::string_view::npos);
        EXPECT_GT(bar, kPrefix.size());
        EXPECT_LT(bar + 1, key.size());
        EXPECT_EQ(key.find('-'), std::string_view::npos) << "command names are written with underscores";
        if (i > 0) {
            EXPECT_LT(table[i - 1].key, key);
        }
    }
}

// What a page could do to the desktop on its own, had a grant slipped into the
// table: reach files, programs, the login item or outside addresses, or show,
// move, resize or make windows. Checked over the whole table, so a new grant
// of that class fails here whatever its name.
TEST(Permissions, NoGrantReachesBeyondThePagesOwnWindow) {
    const std::string_view closed_areas[] = {"autostart", "opener", "shell", "fs", "http", "clipboard_manager",
                                             "notification", "global_shortcut", "deep_link", "os"};
    const std::string_view window_changes[] = {"set_", "create", "show", "hide", "destroy", "center", "start_resize"};
    for (const AllowedCommand& c : allowed_commands()) {
        std::string_view key = c.key;
        key.remove_prefix(kPrefix.size());
        std::string_view area = key.substr(0, key.find('|'));
        std::string_view command = key.substr(key.find('|') + 1);
        for (std::string_view closed : closed_areas) EXPECT_NE(area, closed) << c.key;
        if (area != "window" && area != "webview") continue;
        for (std::string_view change : window_changes) EXPECT_FALSE(command.starts_with(change)) << c.key;
    }
}

TEST(Permissions, MainAndConsoleHoldTheSameGrantsAndNoOtherWindowHoldsAny) {
    const std::vector<std::string_view> others{"web-discord", "web-", "web-main", "web-console", "mainx",
                                               "xmain",       "Main", "CONSOLE",  "console2",    "",
                                               "main ",       "*"};
    for (const AllowedCommand& c : allowed_commands()) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_TRUE(acl_allows(c.key, "main"));
        EXPECT_TRUE(acl_allows(c.key, "console"));
        for (std::string_view label : others) EXPECT_FALSE(acl_allows(c.key, label)) << "window " << label;
    }
}

TEST(Permissions, DecisionsForTheCommandsThatMatter) {
    struct Case {
        std::string_view key;
        bool allowed;
    };
    const Case cases[] = {
        // What the front-end uses.
        {"plugin:event|listen", true},
        {"plugin:event|unlisten", true},
        {"plugin:window|minimize", true},
        {"plugin:window|toggle_maximize", true},
        {"plugin:window|internal_toggle_maximize", true},
        {"plugin:window|close", true},
        {"plugin:window|is_maximized", true},
        {"plugin:window|start_dragging", true},
        {"plugin:dialog|open", true},
        {"plugin:process|exit", true},
        {"plugin:process|restart", true},
        {"plugin:updater|check", true},
        {"plugin:updater|download_and_install", true},
        // Only the picker of the dialog plugin.
        {"plugin:dialog|save", false},
        {"plugin:dialog|message", false},
        {"plugin:dialog|ask", false},
        {"plugin:dialog|confirm", false},
        // The login item and outside links go through the application's commands.
        {"plugin:autostart|enable", false},
        {"plugin:autostart|disable", false},
        {"plugin:autostart|is_enabled", false},
        {"plugin:opener|open_url", false},
        {"plugin:opener|open_path", false},
        {"plugin:opener|reveal_item_in_dir", false},
        // No page shows, hides, moves or makes windows by itself.
        {"plugin:window|show", false},
        {"plugin:window|hide", false},
        {"plugin:window|set_focus", false},
        {"plugin:window|create", false},
        {"plugin:window|destroy", false},
        {"plugin:window|center", false},
        {"plugin:window|set_size", false},
        {"plugin:window|start_resize_dragging", false},
        {"plugin:webview|create_webview", false},
        {"plugin:webview|set_webview_size", false},
        // Near misses of granted keys.
        {"plugin:window|is_maximized ", false},
        {"plugin:window|", false},
        {"plugin:window", false},
        {"window|is_maximized", false},
        {"plugin:core:window|is_maximized", false},
        {"plugin:window|is-maximized", false},
        {"PLUGIN:window|is_maximized", false},
        // The application's own commands are not shell commands at all.
        {"get_settings", false},
        {"open_external", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(acl_allows(c.key, "main"), c.allowed) << c.key;
        EXPECT_EQ(acl_allows(c.key, "console"), c.allowed) << c.key;
        EXPECT_FALSE(acl_allows(c.key, "web-store")) << c.key;
    }
}

TEST(Permissions, IsMaximizedHoldsTwoIdenticalGrantsAndStillResolves) {
    int twice = 0;
    for (const AllowedCommand& c : allowed_commands()) {
        if (c.grants == 2) {
            ++twice;
            EXPECT_EQ(c.key, "plugin:window|is_maximized");
        } else {
            EXPECT_EQ(c.grants, 1) << c.key;
        }
    }
    EXPECT_EQ(twice, 1);
    EXPECT_TRUE(acl_allows("plugin:window|is_maximized", "main"));
}

TEST(Permissions, TheApplicationsWindowsAreTheOnesTheGrantsName) {
    const std::pair<std::string_view, bool> cases[] = {
        {"main", true},   {"console", true},   {"web-discord", false}, {"web-main", false}, {"mainx", false},
        {"Main", false},  {"console ", false}, {"", false},            {"*", false},
    };
    for (const auto& [label, own] : cases) {
        EXPECT_EQ(is_app_window(label), own) << label;
        // A window that is not the application's own is granted nothing, whatever the command.
        if (!own) {
            EXPECT_EQ(granted_command("plugin:window|close", label), nullptr) << label;
        }
    }
}

TEST(Permissions, TheShellAnswersItsOwnCommandsAndOffersTheOthersToTheApplication) {
    const AllowedCommand* close = granted_command("plugin:window|close", "console");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->handler, ShellHandler::WindowClose);
    const AllowedCommand* check = granted_command("plugin:updater|check", "main");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->handler, ShellHandler::Application);
    // Every command the shell implements is the body of exactly one grant.
    std::map<ShellHandler, int> rows;
    for (const AllowedCommand& c : allowed_commands())
        if (c.handler != ShellHandler::Application) ++rows[c.handler];
    for (const auto& [handler, count] : rows) EXPECT_EQ(count, 1) << static_cast<int>(handler);
    EXPECT_EQ(granted_command("plugin:window|show", "main"), nullptr);
}

// The commands the shell answers itself are those it declares with their keys
// and answers for the front-end's contract, one for one.
TEST(Permissions, EveryCommandTheShellAnswersIsDeclared) {
    std::vector<std::string_view> answered, declared;
    for (const AllowedCommand& c : allowed_commands())
        if (c.handler != ShellHandler::Application) answered.push_back(c.key);
    for (const ShellCommandInfo& c : shell_command_table()) declared.push_back(c.name);
    EXPECT_EQ(declared, answered);
}

TEST(Permissions, RefusalText) {
    EXPECT_EQ(acl_refusal("plugin:window|show"), "Command plugin:window|show not allowed by ACL");
    EXPECT_EQ(acl_refusal("get_launcher_version"), "Command get_launcher_version not allowed by ACL");
}

TEST(Permissions, WindowPatternsAreGlobs) {
    ASSERT_EQ(granted_window_patterns().size(), 2u);
    struct Case {
        std::string_view pattern, label;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},      {"main", "mai", false},       {"main", "mainx", false},
        {"main", "", false},         {"", "", true},               {"*", "", true},
        {"*", "web-x", true},        {"web-*", "web-", true},      {"web-*", "web-discord", true},
        {"web-*", "web", false},     {"m?in", "main", true},       {"m?in", "min", false},
        {"*-*", "a-b-c", true},      {"*c", "abcbc", true},        {"*c", "abcb", false},
        {"a*b*c", "aXbYbZc", true},  {"a*b*c", "aXbYbZ", false},   {"**", "x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " vs " << c.label;
}
