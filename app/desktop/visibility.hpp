// Hiding to the tray and coming back: closing the main window hides every
// window when a tray exists and `closeToTray` is on, showing it again brings
// back the windows that were open; the Discord presence and the front-end's
// polling follow through `corv://visibility`. All of it runs on the main thread.
#pragma once

#include <string_view>

#include "app/state/app.hpp"

namespace corv::app {

enum class WindowEvent { CloseRequested, Other };

// The application's window-event handler. Gives true when the close must be
// prevented (the windows were hidden to the tray); false lets the event take
// the shell's default course.
bool on_main_window_event(App& app, std::string_view window, WindowEvent event);

// Brings the main window (and the windows hidden with it) back and focused,
// then offers the update pass and the modes refresh their staleness checks.
void show_main_window(App& app);

// Stops downloads in progress and ends the application with code 0. A running
// game keeps running; the next start takes it over.
void quit_app(App& app);

}  // namespace corv::app
