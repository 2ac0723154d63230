// The application handle: what every command, event emitter, window handler
// and background task is given. It ties the desktop shell and the runtime to
// the managed application state and the two small values of the desktop
// layer (`HiddenWindows`, `TrayAvailable`).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell.hpp"
#include "app/state/app_state.hpp"
#include "app/state/locked.hpp"
#include "core/fs/temp_name.hpp"
#include "core/runtime/runtime.hpp"

namespace corv::app {

// Where the desktop integration lives for this user and program.
struct DesktopEnv {
    // The autostart entry: <config home>/autostart/<application identifier>.desktop.
    std::filesystem::path autostart_entry;
    // The program the autostart entry starts (absolute).
    std::filesystem::path executable;
    // The shell's own per-application folders, removed by the data purge, in
    // this order: data, local data, cache, logs.
    std::vector<std::filesystem::path> shell_folders;
};

// The desktop locations of the current user for `identifier` (e.g.
// "com.corvath.launcher") below the XDG base directories (`xdg_base_dir`).
// A location that cannot be resolved is left empty.
DesktopEnv default_desktop_env(std::string_view identifier);

// The windows that were visible when the main window was closed to the tray.
using HiddenWindows = Locked<std::vector<std::string>>;

// Work offered when the main window is shown: the background update pass and
// the modes refresh, each of which decides itself whether it is due.
struct ShowHooks {
    std::function<void()> maybe_update_pass;
    std::function<void()> refresh_modes_if_stale;
};

class App : public std::enable_shared_from_this<App> {
public:
    App(Shell& shell, Runtime& runtime, DesktopEnv desktop);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Shell& shell() const { return shell_; }
    Runtime& runtime() const { return runtime_; }
    const DesktopEnv& desktop() const { return desktop_; }

    // Puts the application state under management; from then on `state()` gives it.
    void manage(std::shared_ptr<AppState> state);
    // The managed state, or null before `manage`.
    std::shared_ptr<AppState> state() const;
    // How the launcher names what it writes outside its data folder (beside
    // the program, in the autostart folder): for the managed state's data
    // folder. Names that carry no mark before `manage`, or where the data
    // folder has no identity.
    NamesFor names_outside() const;

    HiddenWindows& hidden_windows() { return hidden_; }

    // Set once by the setup when it knows whether a tray icon was built.
    void set_tray_available(bool available);
    std::optional<bool> tray_available() const;

    void set_show_hooks(ShowHooks hooks);
    ShowHooks show_hooks() const;

    // Starts a detached task on the runtime.
    void spawn(Task<void> task, std::string name);

private:
    Shell& shell_;
    Runtime& runtime_;
    const DesktopEnv desktop_;
    mutable std::mutex mutex_;  // guards the three values below
    std::shared_ptr<AppState> state_;
    std::optional<bool> tray_available_;
    ShowHooks hooks_;
    HiddenWindows hidden_;
};

}  // namespace corv::app
