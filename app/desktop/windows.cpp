/*
 * Describes and opens the secondary windows, and hands outside links to the desktop. Requests for
 * a window run as tasks that build its spec first, then show or create it on the main thread; a
 * label already in use brings that window forward instead of making a second one. Addresses pass
 * the link policy before the shell sees them.
 */
#include "app/desktop/windows.hpp"

#include "app/desktop/link_policy.hpp"
#include "app/desktop/main_thread.hpp"

namespace corv::app {
namespace {

// Shows and focuses `label` when the window exists; errors of an existing
// window are not the caller's concern.
bool bring_forward(Shell& shell, std::string_view label) {
    if (!shell.window_exists(label)) return false;
    shell.show(label);
    shell.focus(label);
    return true;
}

// When the label exists, the rest of `spec` is ignored: the window keeps its current page, title
// and size.
Answer<> show_or_build(Shell& shell, const WindowSpec& spec) {
    if (bring_forward(shell, spec.label)) return {};
    auto created = shell.create_window(spec);
    if (!created) return CommandError{"window", created.error()};
    return {};
}

}  // namespace

WindowSpec console_window_spec() {
    WindowSpec spec;
    spec.label = std::string(kConsoleWindow);
    spec.url = "console.html";
    spec.title = "Console du jeu";
    spec.width = 900;
    spec.height = 560;
    spec.min_width = 520;
    spec.min_height = 320;
    // The console page draws its own title bar.
    spec.decorations = false;
    spec.background_rgba = 0x120A10FFu;
    return spec;
}

WindowSpec web_window_spec(std::string label, std::string url, std::string title) {
    WindowSpec spec;
    // The prefix keeps a label given by the caller apart from the application's own window labels,
    // which carry the command grants.
    spec.label = std::string(kWebWindowPrefix) + label;
    spec.url = std::move(url);
    spec.title = std::move(title);
    spec.width = 1280;
    spec.height = 860;
    spec.min_width = 900;
    spec.min_height = 640;
    spec.maximized = true;
    return spec;
}

Task<Answer<>> open_console(std::shared_ptr<App> app) {
    WindowSpec spec = console_window_spec();
    Shell& shell = app->shell();
    // The lambda may hold `shell` and `spec` by reference because this task stays parked, with its
    // frame alive, until the lambda has run; `app` is held by value for the same span.
    co_return co_await on_main_thread(shell, [&] { return show_or_build(shell, spec); });
}

Task<Answer<>> open_web(std::shared_ptr<App> app, std::string url, std::string title, std::string label) {
    auto checked = check_url(HostList::Narrow, url);
    // A refused address ends here, before any work is posted to the main thread.
    if (!checked) co_return checked.error();
    WindowSpec spec = web_window_spec(std::move(label), checked->href(), std::move(title));
    Shell& shell = app->shell();
    co_return co_await on_main_thread(shell, [&] { return show_or_build(shell, spec); });
}

Answer<> open_external(Shell& shell, const std::string& url) {
    auto checked = check_url(HostList::External, url);
    if (!checked) return checked.error();
    // The parser's form of the address is opened, so what was checked is what the desktop
    // receives.
    auto opened = shell.open_url(checked->href());
    if (!opened) return CommandError{"opener", opened.error()};
    return {};
}

}  // namespace corv::app
