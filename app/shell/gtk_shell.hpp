// The desktop shell on GTK 3 and WebKitGTK: a single-instance application,
// its windows with their web views, the command bridge of the pages (the
// `ipc` scheme), the application's own scheme that serves the embedded
// front-end, the native file picker, the tray and process exit/restart.
//
// Only the application's own pages, shown in the windows "main" and
// "console", reach the application's commands and the shell's commands; the
// in-app web windows ("web-*") and documents of any other origin are refused
// with "Command <key> not allowed by ACL".
//
// Use: construct, register handlers and schemes, then `run` on the thread
// that will be the toolkit's main thread. The GTK types stay in the .cpp files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/app_config.hpp"
#include "app/shell/shell.hpp"

namespace corv::app {

// A request of a scheme the application registers (`corv-art`).
struct SchemeRequest {
    std::string uri;     // as the page asked for it
    std::string path;    // the URI's path, still percent-encoded
    std::string method;  // "GET" for images
    std::string window;  // label of the requesting window; empty when the view is none of the shell's
};

struct SchemeResponse {
    int status = 200;
    std::string mime;  // Content-Type
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Completes a scheme request: call once, from any thread, now or later. A
// responder dropped without a call answers 500, so no page waits forever.
using SchemeResponder = std::function<void(SchemeResponse)>;
using UriSchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

struct TrayActions {
    std::function<void()> open;  // "Ouvrir Corvath"
    std::function<void()> quit;  // "Quitter"
};

struct GtkShellOptions {
#ifdef CORV_TEST_HOOKS
    // Lets WebKitWebDriver drive the pages: every web view is created as
    // controlled by automation. Exists only in the test build of the shell.
    bool allow_automation = false;
#endif
};

class GtkShell final : public Shell {
public:
    // Sets the environment the web processes inherit. Call first thing in the
    // program, before any other thread runs: the environment is not safe to
    // change while another thread may read it.
    static void prepare_web_processes();

    // `config` names the application on the session bus (which makes the
    // program single-instance) and describes the main window.
    explicit GtkShell(AppConfig config, GtkShellOptions options = {});
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // --- Set before `run` ---------------------------------------------------

    // The application's commands. Also offered the granted shell commands that
    // the shell does not answer itself (e.g. "plugin:updater|check"), with the
    // full key as `Call::command`; declining them answers "<key> is not supported".
    void set_invoke_handler(InvokeHandler handler);

    // Runs once on the main thread after the main window exists (hidden) and
    // before any command is answered. A failure ends the program: `run`
    // returns 1 and `failure` gives its text.
    void set_setup(std::function<Result<void, std::string>()> setup);

    // A later start of the program hands over its argument list (program path
    // first) and working folder, here, on the main thread; that process then exits 0.
    void set_second_instance_handler(std::function<void(std::vector<std::string> args, std::string cwd)> handler);

    // A close request of the window "main" (window manager or the page's close
    // button). Return true to keep the window; false lets it close. Other windows close normally.
    void set_close_handler(std::function<bool()> handler);

    // A TERM or an interrupt sent to the process, on the main thread (the
    // loop watches for them; nothing runs in a signal handler). Without a
    // handler the loop ends with exit code 0.
    void set_terminate_handler(std::function<void()> handler);

    // Registers a URI scheme for the pages (before `run`). Its documents are
    // never treated as the application's own: they get no command access.
    void register_uri_scheme(std::string scheme, UriSchemeHandler handler);

    // Runs the application until `exit`; returns the exit code. A second
    // instance returns 0 once the first one has its arguments. After
    // `restart` this call does not return: the process is replaced.
    int run(int argc, char** argv);

    // Why `run` ended the start with a failure (the setup's error, a main
    // window that could not be made); nothing otherwise.
    std::optional<std::string> failure() const;

    // --- Tray ---------------------------------------------------------------

    // Whether an app-indicator library can be loaded; leaves none loaded.
    static bool tray_supported();
    // Builds the tray icon "corv-tray" (title "Corvath", the default window
    // icon) with the menu "Ouvrir Corvath", a separator and "Quitter". Main
    // thread. Fails without a session bus.
    Result<void, std::string> build_tray(TrayActions actions);

    // Ends the event loop and starts the program again with the same arguments.
    void restart();

    // Events the page of a window subscribed to (plugin:event|listen).
    std::vector<std::string> listened_events(std::string_view label);

#ifdef CORV_TEST_HOOKS
    // An extra page of the application's own origin, for tests only.
    void add_test_page(std::string path, std::string mime, std::string body);
#endif

    // --- Shell --------------------------------------------------------------
    void post_main(std::function<void()> fn) override;
    Result<void, std::string> send_event(std::string_view event, std::string payload_json, EventTarget target) override;
    std::vector<std::string> window_labels() override;
    bool window_exists(std::string_view label) override;
    std::optional<bool> is_visible(std::string_view label) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void focus(std::string_view label) override;
    Result<void, std::string> create_window(const WindowSpec& spec) override;
    Result<void, std::string> open_url(const std::string& url) override;
    void exit(int code) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corv::app
