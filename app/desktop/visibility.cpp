/*
 * Turns a close of the main window into either a hide to the tray or a full quit, and later undoes
 * the hide. The two directions share the app's hidden-windows list: hiding fills it with the
 * labels that were visible, showing empties it. Both also tell the presence and the pages about
 * the change.
 */
#include "app/desktop/visibility.hpp"

#include <string>
#include <vector>

#include "app/commands/events.hpp"
#include "app/desktop/windows.hpp"
#include "core/launcher/launcher.hpp"

namespace corv::app {

bool on_main_window_event(App& app, std::string_view window, WindowEvent event) {
    if (event != WindowEvent::CloseRequested || window != kMainWindow) return false;

    auto state = app.state();
    bool close_to_tray = false;
    // An unknown tray state counts as no tray: hiding without one would leave no icon to come back
    // through.
    if (app.tray_available().value_or(false) && state)
        close_to_tray = state->settings.with([](const SettingsStore& s) { return s.settings.closeToTray; });
    if (!close_to_tray) {
        quit_app(app);
        return false;
    }

    Shell& shell = app.shell();
    std::vector<std::string> visible;
    for (const auto& label : shell.window_labels()) {
        // Visibility is read before the hide, so a window that was already hidden is not recorded
        // and stays hidden later.
        if (shell.is_visible(label).value_or(false)) visible.push_back(label);
        shell.hide(label);
    }
    app.hidden_windows().replace(std::move(visible));
    // `state` is set here, since `close_to_tray` only becomes true when it is.
    state->presence->set_window_visible(false);
    (void)emit<events::Visibility>(shell, {false});
    return true;
}

void show_main_window(App& app) {
    Shell& shell = app.shell();
    if (!shell.window_exists(kMainWindow)) return;

    // Taking the list leaves it empty, so a second call does not bring back windows hidden since
    // for another reason.
    auto hidden = app.hidden_windows().with([](std::vector<std::string>& labels) { return std::exchange(labels, {}); });
    for (const auto& label : hidden) {
        if (label != kMainWindow && shell.window_exists(label)) shell.show(label);
    }
    shell.unminimize(kMainWindow);
    shell.show(kMainWindow);
    shell.focus(kMainWindow);

    if (auto state = app.state()) state->presence->set_window_visible(true);
    (void)emit<events::Visibility>(shell, {true});

    auto hooks = app.show_hooks();
    if (hooks.maybe_update_pass) hooks.maybe_update_pass();
    if (hooks.refresh_modes_if_stale) hooks.refresh_modes_if_stale();
}

void quit_app(App& app) {
    if (auto state = app.state()) state->launcher.reset_install_token();
    app.shell().exit(0);
}

}  // namespace corv::app
