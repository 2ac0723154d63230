// Inside the GTK shell: the state shared by its source files. Not for the
// application's code, which sees only gtk_shell.hpp and shell.hpp.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/config/permissions.hpp"
#include "app/config/shell_commands.hpp"
#include "app/shell/gtk_shell.hpp"
#include "app/shell/web_policy.hpp"

namespace corv::app {

struct ShellWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Shows the application's own pages ("main", "console"); every other
    // window is a web window and never reaches a command.
    bool app_pages() const { return is_app_window(label); }
    std::set<std::string, std::less<>> listening;
    // The last pointer press on the page: a move drag starts from it.
    struct Press {
        guint button;
        gint x_root, y_root;
        guint32 time;
    };
    std::optional<Press> last_press;
    int width = 0, height = 0;
    int reloads = 0;  // after a crash of the page's process
    // Where the window was when hidden, so that showing it puts it back there.
    std::optional<std::pair<int, int>> hidden_at;
};

// The answer to one bridge call; answers exactly once, from any thread.
using Reply = std::function<void(bool ok, std::string json)>;

struct GtkShell::Impl {
    Impl(GtkShell& s, AppConfig c, GtkShellOptions o)
        : self(s), config(std::move(c)), application_id(config.identity.identifier), options(std::move(o)) {}

    GtkShell& self;
    const AppConfig config;
    const std::string application_id;
    GtkShellOptions options;
    InvokeHandler invoke;
    std::function<Result<void, std::string>()> setup;
    std::function<void(std::vector<std::string>, std::string)> second_instance;
    std::function<bool()> close_main;
    std::function<void()> terminate;
    std::vector<std::pair<std::string, UriSchemeHandler>> schemes;
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> test_pages;  // path -> mime, body

    GtkApplication* app = nullptr;
    WebKitWebContext* context = nullptr;
    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
    GdkPixbuf* icon = nullptr;
    std::vector<std::string> args;
    std::string dev_origin;  // debug builds with a development server only
    int exit_code = 0;
    std::optional<std::string> failure;  // why the start failed, for `GtkShell::failure`
    bool exiting = false;
    bool restart_requested = false;
    bool automation = false;

    struct Tray;
    std::unique_ptr<Tray, void (*)(Tray*)> tray{nullptr, nullptr};

    // gtk_shell.cpp
    ShellWindow* find(std::string_view label);
    ShellWindow* find_view(WebKitWebView* view);
    ShellWindow* find_window(GtkWindow* window);
    void build_context();
    Result<void, std::string> make_window(const WindowSpec& spec, bool show_now, bool center);
    void deliver(ShellWindow& w, std::string_view event, const std::string& payload_json);
    void deliver_channel(ShellWindow& w, std::uint32_t channel, std::uint64_t index, const std::string& payload_json);
    std::string page_url(std::string_view page) const;
    bool registered(std::string_view scheme) const;  // by the application, `register_uri_scheme`
    void quit(int code);

    // gtk_bridge.cpp
    void register_schemes();
    void register_custom_scheme(std::size_t index);
    void handle_ipc(WebKitURISchemeRequest* request);
    void handle_page(WebKitURISchemeRequest* request);
    void dispatch(WebKitURISchemeRequest* request, std::string key, std::string body, std::string origin);
    std::function<void(std::uint32_t, std::string)> channel_sender(const std::string& label);
    void shell_command(ShellWindow& w, const AllowedCommand& command, const std::string& args, const Reply& reply);

    // gtk_dialog.cpp
    void open_dialog(ShellWindow& w, const OpenDialogOptions& options, Reply reply);
};

// Shared helpers.
// Runs `fn` on the main thread from an idle source (thread-safe, never inline).
void run_on_main(std::function<void()> fn);
std::string json_string(std::string_view text);
void destroy_tray(GtkShell::Impl::Tray* tray);

}  // namespace corv::app
