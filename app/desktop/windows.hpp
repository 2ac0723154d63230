// The windows the front-end asks for, the game console and in-app web pages,
// and addresses handed to the desktop's browser.
#pragma once

#include <memory>
#include <string>

#include "app/commands/command_error.hpp"
#include "app/shell/shell.hpp"
#include "app/state/app.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kConsoleWindow = "console";
inline constexpr std::string_view kWebWindowPrefix = "web-";

WindowSpec console_window_spec();
WindowSpec web_window_spec(std::string label, std::string url, std::string title);

// Brings the console window forward, or builds it; `window` with the shell's
// text when it cannot be built.
Task<Answer<>> open_console(std::shared_ptr<App> app);

// Opens an address of the narrow list in the window "web-<label>"; an existing
// window of that label is only brought forward, the address left as it is.
Task<Answer<>> open_web(std::shared_ptr<App> app, std::string url, std::string title, std::string label);

// Hands an address of the external list to the desktop's default handler.
// Inline on the main thread.
Answer<> open_external(Shell& shell, const std::string& url);

}  // namespace corv::app
