// The application's fixed configuration: identity, the main window, the
// development address and the default window icon. Built-in constants only:
// nothing here is read from disk or changed at run time. The content security
// policy and the embedded front-end are in assets.hpp; the command grants in
// permissions.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/shell/shell.hpp"

namespace corv::app {

// The self-updater's settings, build settings of the release: where the
// update feed is and the key every update package must be signed with.
struct UpdaterConfig {
    std::span<const std::string_view> endpoints;  // https addresses of the feed, tried in order
    // Base64 of a minisign public-key file (a comment line and a key line): 152 characters.
    std::string_view pubkey;
    // How a Windows build installs a package ("passive"); carried, unused here.
    std::string_view windows_install_mode;
};

// Views of build-time constants.
struct AppIdentity {
    std::string_view product_name;     // "Corvath"
    std::string_view main_binary_name; // "Corvath"
    std::string_view version;          // the project's version (core/version.hpp)
    // The single-instance name on the session bus, the autostart entry and the
    // shell's per-application folders (web storage, logs) derive from it.
    std::string_view identifier;       // "com.corvath.launcher"
    std::string_view package_name;     // "corv-launcher"
};

const AppIdentity& app_identity();

// The one window the shell creates at start-up.
struct MainWindowConfig {
    WindowSpec window;         // label "main", page "index.html"
    bool visible = false;      // created hidden: the setup step shows it unless the start is hidden
    bool center = true;
    bool resizable = true;
    bool zoom_hotkeys = false; // the page is an application: no keyboard zoom
};

// Where the front-end's development server listens. Honoured only by debug
// builds of the shell, and only when asked for.
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";

// The default window icon (also the tray's picture): 32 by 32 pixels, RGBA,
// rows top to bottom, 4,096 bytes.
inline constexpr int kIconSize = 32;

// What the shell starts from. Built once, before the event loop, and handed
// to the shell as a value.
struct AppConfig {
    AppIdentity identity;
    MainWindowConfig main_window;
    std::span<const std::uint8_t> window_icon;  // kIconSize squared RGBA pixels, static storage
    UpdaterConfig updater;
};

AppConfig generate_context();

}  // namespace corv::app
