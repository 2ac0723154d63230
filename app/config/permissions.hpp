// Which shell and plugin commands a window's page may call, and what the
// shell does with each. Only the two windows that show the application's own
// pages hold grants; everything else (the in-app web windows "web-*" above
// all) is refused every such command. The application's own commands are not
// in this table: the shell answers them for the application's pages only,
// whatever the table says.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corv::app {

// The shell's own work for a granted command. The shell gives each its body;
// `Application` is granted without one: the shell offers the call to the
// application, which may answer it (the updater, say) or decline.
enum class ShellHandler : std::uint8_t {
    Application,
    AppIdentifier,
    AppName,
    AppVersion,
    DialogOpen,
    EventListen,
    EventUnlisten,
    ProcessExit,
    ProcessRestart,
    WindowClose,
    WindowInternalToggleMaximize,
    WindowIsDecorated,
    WindowIsFocused,
    WindowIsMaximized,
    WindowIsMinimized,
    WindowIsResizable,
    WindowIsVisible,
    WindowMaximize,
    WindowMinimize,
    WindowStartDragging,
    WindowTitle,
    WindowToggleMaximize,
    WindowUnmaximize,
};

struct AllowedCommand {
    std::string_view key;  // "plugin:<namespace>|<command>"
    std::uint8_t grants;   // how many grants name it (is_maximized is granted twice)
    ShellHandler handler = ShellHandler::Application;
};

// Every allowed command, ordered by key.
std::span<const AllowedCommand> allowed_commands();

// The window-label patterns every grant carries ("console", "main").
std::span<const std::string_view> granted_window_patterns();

// Glob match of a window label: "*" any run of characters, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

// Whether the window `label` is one of the application's own, the windows the
// grants name: only they show the application's pages, reach its commands and
// receive its events.
bool is_app_window(std::string_view label);

// The row of a command a page in the window `window_label` may call, or null
// when the call is refused.
const AllowedCommand* granted_command(std::string_view command_key, std::string_view window_label);

// Whether a page in the window `window_label` may call the shell command `command_key`.
inline bool acl_allows(std::string_view command_key, std::string_view window_label) {
    return granted_command(command_key, window_label) != nullptr;
}

// The rejection text of a refused call: "Command <key> not allowed by ACL".
std::string acl_refusal(std::string_view command_key);

}  // namespace corv::app
