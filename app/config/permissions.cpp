/*
 * Decides which commands a window may call, from two compile-time tables: command keys with their
 * grant counts and handlers, and window-label patterns. A request goes through `granted_command`,
 * which finds the exact key by binary search and then tests the window's label with a small glob
 * matcher. It answers with a pointer to the table entry, or null when either test fails;
 * `acl_refusal` words the message for a refused command. The tables are constants, so there is no
 * state to guard and no call order to keep. The search depends on the key order, which is checked
 * at compile time.
 */
#include "app/config/permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace corv::app {

namespace {

// The shell's default sets of every core area, plus the title-bar window
// operations, the file picker (not save, message, ask or confirm), logging,
// process exit/restart and the updater. Nothing of autostart or the URL
// opener: the login item and outside links go through the application's
// own commands, which apply the settings and the link policy. A command the
// shell implements names its handler beside its grant, so nothing is
// implemented without a grant.
constexpr std::array<AllowedCommand, 106> kAllowed{{
    {"plugin:app|bundle_type", 1},
    {"plugin:app|identifier", 1, ShellHandler::AppIdentifier},
    {"plugin:app|name", 1, ShellHandler::AppName},
    {"plugin:app|register_listener", 1},
    {"plugin:app|remove_listener", 1},
    {"plugin:app|shell_version", 1},
    {"plugin:app|supports_multiple_windows", 1},
    {"plugin:app|version", 1, ShellHandler::AppVersion},
    {"plugin:dialog|open", 1, ShellHandler::DialogOpen},
    {"plugin:event|emit", 1},
    {"plugin:event|emit_to", 1},
    {"plugin:event|listen", 1, ShellHandler::EventListen},
    {"plugin:event|unlisten", 1, ShellHandler::EventUnlisten},
    {"plugin:image|from_bytes", 1},
    {"plugin:image|from_path", 1},
    {"plugin:image|new", 1},
    {"plugin:image|rgba", 1},
    {"plugin:image|size", 1},
    {"plugin:log|log", 1},
    {"plugin:menu|append", 1},
    {"plugin:menu|create_default", 1},
    {"plugin:menu|get", 1},
    {"plugin:menu|insert", 1},
    {"plugin:menu|is_checked", 1},
    {"plugin:menu|is_enabled", 1},
    {"plugin:menu|items", 1},
    {"plugin:menu|new", 1},
    {"plugin:menu|popup", 1},
    {"plugin:menu|prepend", 1},
    {"plugin:menu|remove", 1},
    {"plugin:menu|remove_at", 1},
    {"plugin:menu|set_accelerator", 1},
    {"plugin:menu|set_as_app_menu", 1},
    {"plugin:menu|set_as_help_menu_for_nsapp", 1},
    {"plugin:menu|set_as_window_menu", 1},
    {"plugin:menu|set_as_windows_menu_for_nsapp", 1},
    {"plugin:menu|set_checked", 1},
    {"plugin:menu|set_enabled", 1},
    {"plugin:menu|set_icon", 1},
    {"plugin:menu|set_text", 1},
    {"plugin:menu|text", 1},
    {"plugin:path|basename", 1},
    {"plugin:path|dirname", 1},
    {"plugin:path|extname", 1},
    {"plugin:path|is_absolute", 1},
    {"plugin:path|join", 1},
    {"plugin:path|normalize", 1},
    {"plugin:path|resolve", 1},
    {"plugin:path|resolve_directory", 1},
    {"plugin:process|exit", 1, ShellHandler::ProcessExit},
    {"plugin:process|restart", 1, ShellHandler::ProcessRestart},
    {"plugin:resources|close", 1},
    {"plugin:tray|get_by_id", 1},
    {"plugin:tray|new", 1},
    {"plugin:tray|remove_by_id", 1},
    {"plugin:tray|set_icon", 1},
    {"plugin:tray|set_icon_as_template", 1},
    {"plugin:tray|set_icon_with_as_template", 1},
    {"plugin:tray|set_menu", 1},
    {"plugin:tray|set_show_menu_on_left_click", 1},
    {"plugin:tray|set_temp_dir_path", 1},
    {"plugin:tray|set_title", 1},
    {"plugin:tray|set_tooltip", 1},
    {"plugin:tray|set_visible", 1},
    {"plugin:updater|check", 1},
    {"plugin:updater|download", 1},
    {"plugin:updater|download_and_install", 1},
    {"plugin:updater|install", 1},
    {"plugin:webview|get_all_webviews", 1},
    {"plugin:webview|internal_toggle_devtools", 1},
    {"plugin:webview|webview_position", 1},
    {"plugin:webview|webview_size", 1},
    {"plugin:window|activity_name", 1},
    {"plugin:window|available_monitors", 1},
    {"plugin:window|close", 1, ShellHandler::WindowClose},
    {"plugin:window|current_monitor", 1},
    {"plugin:window|cursor_position", 1},
    {"plugin:window|get_all_windows", 1},
    {"plugin:window|inner_position", 1},
    {"plugin:window|inner_size", 1},
    {"plugin:window|internal_toggle_maximize", 1, ShellHandler::WindowInternalToggleMaximize},
    {"plugin:window|is_always_on_top", 1},
    {"plugin:window|is_closable", 1},
    {"plugin:window|is_decorated", 1, ShellHandler::WindowIsDecorated},
    {"plugin:window|is_enabled", 1},
    {"plugin:window|is_focused", 1, ShellHandler::WindowIsFocused},
    {"plugin:window|is_fullscreen", 1},
    {"plugin:window|is_maximizable", 1},
    // In the window area's default set and granted once more by name.
    {"plugin:window|is_maximized", 2, ShellHandler::WindowIsMaximized},
    {"plugin:window|is_minimizable", 1},
    {"plugin:window|is_minimized", 1, ShellHandler::WindowIsMinimized},
    {"plugin:window|is_resizable", 1, ShellHandler::WindowIsResizable},
    {"plugin:window|is_visible", 1, ShellHandler::WindowIsVisible},
    {"plugin:window|maximize", 1, ShellHandler::WindowMaximize},
    {"plugin:window|minimize", 1, ShellHandler::WindowMinimize},
    {"plugin:window|monitor_from_point", 1},
    {"plugin:window|outer_position", 1},
    {"plugin:window|outer_size", 1},
    {"plugin:window|primary_monitor", 1},
    {"plugin:window|scale_factor", 1},
    {"plugin:window|scene_identifier", 1},
    {"plugin:window|start_dragging", 1, ShellHandler::WindowStartDragging},
    {"plugin:window|theme", 1},
    {"plugin:window|title", 1, ShellHandler::WindowTitle},
    {"plugin:window|toggle_maximize", 1, ShellHandler::WindowToggleMaximize},
    {"plugin:window|unmaximize", 1, ShellHandler::WindowUnmaximize},
}};

// Neither pattern holds a wildcard, so as they stand the labels must be exactly "console" or
// "main", case included. A window with another label is refused every command in the table.
constexpr std::array<std::string_view, 2> kWindowPatterns{"console", "main"};

// A sorted table is what lets acl_allows use a binary search.
constexpr bool sorted_and_unique() {
    // Starts at 1 because each step compares an entry with the one before it. The comparison is
    // strict, so two equal keys fail as well as two in the wrong order.
    for (std::size_t i = 1; i < kAllowed.size(); ++i)
        if (!(kAllowed[i - 1].key < kAllowed[i].key)) return false;
    return true;
}
// Keys compare byte by byte and a prefix sorts first, so "plugin:event|emit" stands before
// "plugin:event|emit_to". A new entry put in the wrong place stops the build instead of making
// lookups miss at run time.
static_assert(sorted_and_unique(), "the allowed-command table must be ordered by key without duplicates");

}  // namespace

std::span<const AllowedCommand> allowed_commands() { return kAllowed; }

std::span<const std::string_view> granted_window_patterns() { return kWindowPatterns; }

// Must consume the whole label, not just a prefix: pattern "main" against "main2" runs out of
// pattern at the "2" and fails. With "a*bc" and "abbc", the star first covers nothing, "b"
// matches, then "c" meets the second "b"; the star takes one more character and "bc" matches the
// rest.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one backtrack point: enough for "*" and "?".
    std::size_t p = 0, l = 0;
    // `star` is the index of the latest "*" passed, npos until there is one; `resume` is the label
    // position where the text after that star is currently being tried.
    std::size_t star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star begins by covering no characters: the pattern moves past it while the label
            // stays put. A later star overwrites this backtrack point.
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            // Lets the star cover one more character and retries from there. `resume` grows on
            // every retry, so the loop ends.
            l = ++resume;
        } else {
            // A mismatch with no star behind it cannot be repaired by backtracking.
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern text left over means the label was too short: "main" against "mai" stops at 3 of 4.
    // An empty label therefore matches only an empty pattern or one made of stars.
    return p == pattern.size();
}

bool is_app_window(std::string_view label) {
    return std::any_of(kWindowPatterns.begin(), kWindowPatterns.end(),
                       [&](std::string_view pattern) { return label_matches(pattern, label); });
}

// The result points into the static table, so it stays valid and the caller must not free it. Null
// does not tell whether the command or the window was the cause.
const AllowedCommand* granted_command(std::string_view command_key, std::string_view window_label) {
    auto it = std::lower_bound(kAllowed.begin(), kAllowed.end(), command_key,
                               [](const AllowedCommand& c, std::string_view k) { return c.key < k; });
    // `lower_bound` gives the first key not less than the one asked for, so equality still has to
    // be checked: "plugin:app|register" lands on "plugin:app|register_listener" and is refused.
    // The end test comes first because the end iterator must not be dereferenced. An entry with
    // zero grants counts as absent.
    if (it == kAllowed.end() || it->key != command_key || it->grants == 0) return nullptr;
    return is_app_window(window_label) ? &*it : nullptr;
}

std::string acl_refusal(std::string_view command_key) {
    // Only the command is named, so a refusal caused by the window's label reads the same as one
    // for an unlisted command.
    return fmt::format("Command {} not allowed by ACL", command_key);
}

}  // namespace corv::app
