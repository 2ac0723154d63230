// Which shell and plugin commands a window's page may call. Only the two
// windows that show the application's own pages hold grants; everything else
// (the in-app web windows "web-*" above all) is refused every such command.
// The application's own commands are not in this table: the shell answers them
// for the application's pages only, whatever the table says.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corv::app {

struct AllowedCommand {
    std::string_view key;  // "plugin:<namespace>|<command>"
    std::uint8_t grants;   // how many grants name it (is_maximized is granted twice)
};

// Every allowed command, ordered by key.
std::span<const AllowedCommand> allowed_commands();

// The window-label patterns every grant carries ("console", "main").
std::span<const std::string_view> granted_window_patterns();

// Glob match of a window label: "*" any run of characters, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

// Whether a page in the window `window_label` may call the shell command `command_key`.
bool acl_allows(std::string_view command_key, std::string_view window_label);

// The rejection text of a refused call: "Command <key> not allowed by ACL".
std::string acl_refusal(std::string_view command_key);

}  // namespace corv::app
