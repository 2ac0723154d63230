// Application life, windows, navigation policy and event delivery of the GTK
// shell. The bridge (schemes and shell commands) is in gtk_bridge.cpp, the
// file picker in gtk_dialog.cpp, the tray in gtk_tray.cpp.
#include "app/shell/gtk_shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <glib-unix.h>
#include <spdlog/spdlog.h>

#include "app/shell/gtk_internal.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/update/restart.hpp"

namespace corv::app {

namespace {

// Runs the GTK application: it creates the windows, decides what each web view may load and
// carries events into the pages. GtkShell::run registers the application and enters the main loop;
// on_startup builds the web context, then on_command_line creates the main window, runs the setup
// step and loads the page. Signal handlers get the Impl as their data pointer and look their
// window up in its `windows` map, from which on_destroy removes it. quit records the exit code and
// ends the loop, after which run destroys the remaining windows and, if asked, starts the program
// again.
constexpr std::string_view kLog = "corv_launcher_lib::shell";

GtkShell::Impl* impl_of(gpointer data) { return static_cast<GtkShell::Impl*>(data); }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Labels as the window commands and events name them: letters, digits and "-/:_".
bool valid_label(std::string_view label) {
    // The empty check is needed because all_of is true for an empty range.
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// gdk_pixbuf_new_from_data keeps the pointer it is given instead of copying, so the pixels go into
// a heap copy that the callback frees together with the pixbuf. The span has to hold kIconSize *
// kIconSize * 4 bytes: four per pixel, rows without padding.
GdkPixbuf* make_icon(std::span<const std::uint8_t> rgba) {
    auto* pixels = static_cast<guchar*>(g_memdup2(rgba.data(), rgba.size()));
    return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4,
                                    [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

// The colour is packed as 0xRRGGBBAA: 0x1E1E2EFF becomes "rgba(30, 30, 46, 1.000)". CSS takes the
// alpha as a fraction, so that byte alone is divided by 255.
void paint_background(GtkWidget* window, unsigned rgba) {
    std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", (rgba >> 24) & 0xFF,
                                  (rgba >> 16) & 0xFF, (rgba >> 8) & 0xFF, (rgba & 0xFF) / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// Same packing as in paint_background, but GDK wants all four parts between 0 and 1: a byte of
// 0x80 becomes 128 / 255, about 0.502.
GdkRGBA to_gdk(unsigned rgba) {
    return GdkRGBA{((rgba >> 24) & 0xFF) / 255.0, ((rgba >> 16) & 0xFF) / 255.0, ((rgba >> 8) & 0xFF) / 255.0,
                   (rgba & 0xFF) / 255.0};
}

// --- Signal handlers ---------------------------------------------------------

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    GtkShell::Impl* impl = impl_of(data);
    ShellWindow* w = impl->find_view(view);
    // A view that is not in the map belongs to no known window, so there is no label to judge it
    // by and the request is refused. TRUE tells WebKit that the decision has been made here.
    if (w == nullptr) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            bool allowed;
            if (w->app_pages()) {
                // The application's windows never leave its origin: links go out
                // through the application's link policy, not by navigation.
                allowed = app_window_may_show(uri, impl->dev_origin);
            } else {
                allowed = web_window_may_show(uri, [impl](std::string_view scheme) { return impl->registered(scheme); });
            }
            if (!allowed) {
                log::info(kLog, "navigation blocked", {{"window", w->label}, {"uri", uri}});
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            // FALSE leaves the decision to WebKit's default handling, which lets the navigation go
            // on.
            return FALSE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // The request for a new window is turned down in both cases. For a web window the load
            // below starts a separate navigation in the same view, which comes back to this
            // handler as a navigation action and is checked there like any other.
            webkit_policy_decision_ignore(decision);
            // A web window keeps a link meant for a new tab in itself; the
            // application's windows open no window of their own.
            if (!w->app_pages() && is_web_address(uri))
                webkit_web_view_load_uri(view, uri.c_str());
            else
                log::info(kLog, "new window refused", {{"window", w->label}, {"uri", uri}});
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Nothing is ever saved to disk from a page.
            if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            // This second check looks at the address the response really came from, which after
            // redirects may differ from the one first requested. Images, scripts and inner frames
            // are not main-frame documents and pass by it.
            if (w->app_pages() && webkit_response_policy_decision_is_main_frame_main_resource(resp)) {
                std::string uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(resp));
                if (!is_app_document(uri, impl->dev_origin)) {
                    log::info(kLog, "document refused", {{"window", w->label}, {"uri", uri}});
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

// Returning no view means that no window opens, so window.open() in a page has no effect.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // No page saves files (a context menu's "download linked file" included).
    log::info(kLog, "download refused");
    webkit_download_cancel(download);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Before the commit a navigation can still fail and leave the old document in place, so its
    // subscriptions must stay until then.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document starts without subscriptions: the old page's are gone with it.
    if (ShellWindow* w = impl_of(data)->find_view(view)) w->listening.clear();
}

// Remembers where and when the pointer went down. GDK reports a double click as extra events of
// another type after the plain presses, and those are skipped. FALSE passes the event on, so the
// page still gets its click.
gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    if (ShellWindow* w = impl_of(data)->find_view(WEBKIT_WEB_VIEW(widget)))
        w->last_press = ShellWindow::Press{event->button, static_cast<gint>(event->x_root),
                                           static_cast<gint>(event->y_root), event->time};
    return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Camera, microphone, location, notifications, pointer lock...: none is needed.
    webkit_permission_request_deny(request);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    ShellWindow* w = impl_of(data)->find_view(view);
    if (w == nullptr) return;
    log::warn(kLog, "web process ended", {{"window", w->label}, {"reason", std::to_string(static_cast<int>(reason))}});
    // A blank application window would leave the player stuck: load the page
    // again, a few times at most so that a page that always crashes does not loop.
    if (w->app_pages() && w->reloads < 3) {
        ++w->reloads;
        webkit_web_view_reload(view);
    }
}

void on_view_close(WebKitWebView* view, gpointer data) {
    // window.close() from a page: honoured for web windows only; the
    // application's pages close through the window command, which asks the close handler.
    ShellWindow* w = impl_of(data)->find_view(view);
    // gtk_window_close takes the same way as the title bar's close button, through delete-event,
    // so on_delete and then on_destroy run for it too.
    if (w != nullptr && !w->app_pages()) gtk_window_close(w->window);
}

// TRUE stops the close and FALSE lets GTK destroy the window, which leads to on_destroy. A close
// handler that returns true therefore keeps the main window alive, for instance after hiding it.
// Other windows close without being asked, and once the shell is exiting the handler is no longer
// consulted.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    GtkShell::Impl* impl = impl_of(data);
    ShellWindow* w = impl->find_window(GTK_WINDOW(widget));
    if (w == nullptr || impl->exiting) return FALSE;
    if (w->label == "main" && impl->close_main) return impl->close_main() ? TRUE : FALSE;
    return FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
    GtkShell::Impl* impl = impl_of(data);
    for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
        if (it->second->window != GTK_WINDOW(widget)) continue;
        // Erasing frees the ShellWindow, so pointers obtained earlier from find, find_view or
        // find_window dangle from here on. It also invalidates the iterator, which is why the loop
        // ends at once.
        impl->windows.erase(it);
        break;
    }
    // The last window gone ends the application, as a closed main window does
    // when nothing keeps it open.
    if (impl->windows.empty() && !impl->exiting && impl->app != nullptr) impl->quit(0);
}

// GTK sends configure-event for moves as well as for size changes, so the last size is kept and
// compared: dragging a 1280 x 720 window sends nothing, resizing it to 1300 x 720 sends one event.
// FALSE is needed so that GTK's own handler still sees the event and lays the window out.
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    GtkShell::Impl* impl = impl_of(data);
    ShellWindow* w = impl->find_window(GTK_WINDOW(widget));
    if (w == nullptr) return FALSE;
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    if (width == w->width && height == w->height) return FALSE;
    w->width = width;
    w->height = height;
    impl->deliver(*w, events::WindowResized::name, bridge_text(events::WindowResized::Payload{width, height}));
    return FALSE;
}

#ifdef CORV_TEST_HOOKS
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    GtkShell::Impl* impl = impl_of(data);
    ShellWindow* main = impl->find("main");
    // An automation session drives the existing main view instead of a new one. That view was
    // created with "is-controlled-by-automation" set, because build_context turned `automation` on
    // before make_window ran.
    return main != nullptr ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(impl_of(data)->config.identity.product_name).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

// --- Application signals -------------------------------------------------------

void on_startup(GApplication*, gpointer data) {
    GtkShell::Impl* impl = impl_of(data);
    // The application lives until it is told to exit, whatever its windows do.
    g_application_hold(G_APPLICATION(impl->app));
    impl->icon = make_icon(impl->config.window_icon);
    gtk_window_set_default_icon(impl->icon);
    // GApplication emits "startup" before the first "command-line", so the context exists by the
    // time on_command_line calls make_window, which refuses to work without one.
    impl->build_context();
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    GtkShell::Impl* impl = impl_of(data);
    // A remote command line comes from a later start of the program and is handled here, in the
    // process that already runs. Its arguments include the program name, and its working directory
    // is passed along because relative paths among them refer to that folder.
    if (g_application_command_line_get_is_remote(command_line)) {
        gchar** argv = g_application_command_line_get_arguments(command_line, nullptr);
        std::vector<std::string> args;
        for (gchar** a = argv; a != nullptr && *a != nullptr; ++a) args.emplace_back(*a);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        log::info(kLog, "second start handed over", {{"args", std::to_string(args.size())}});
        if (impl->second_instance) impl->second_instance(std::move(args), cwd != nullptr ? cwd : "");
        return 0;
    }
    // A local command line creates the main window once; with windows already open, or after quit,
    // there is nothing left to do.
    if (!impl->windows.empty() || impl->exiting) return 0;

    const MainWindowConfig& main = impl->config.main_window;
    if (auto made = impl->make_window(main.window, main.visible, main.center); !made) {
        impl->failure = "cannot create the main window: " + made.error();
        impl->quit(1);
        return 1;
    }
    if (!main.resizable) gtk_window_set_resizable(impl->find(main.window.label)->window, FALSE);

    if (impl->setup) {
        if (auto set_up = impl->setup(); !set_up) {
            // The text is kept for GtkShell::failure, since the caller of run gets just an exit
            // code. quit(1) comes before the return because run reports the code stored by quit.
            impl->failure = std::move(set_up).error();
            impl->quit(1);
            return 1;
        }
    }
    // Setup can succeed and still have called exit() or restart(). The page is then not loaded,
    // and the code given to quit is passed on.
    if (impl->exiting) return impl->exit_code;
    // The page loads only now, so no command reaches the application before its setup ran.
    if (ShellWindow* w = impl->find(main.window.label))
        webkit_web_view_load_uri(w->view, impl->page_url(main.window.url).c_str());
    return 0;
}

// run may call this twice, the second time without uniqueness, and signal connections belong to
// one object. Connecting them here gives the replacement the same handlers.
GtkApplication* new_application(GtkShell::Impl* impl, GApplicationFlags flags) {
    GtkApplication* app = gtk_application_new(impl->application_id.c_str(), flags);
    g_signal_connect(app, "startup", G_CALLBACK(on_startup), impl);
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), impl);
    return app;
}

}  // namespace

// --- Shared helpers --------------------------------------------------------------

void run_on_main(std::function<void()> fn) {
    // GLib passes a single pointer, so the function travels in a heap object. The last argument of
    // g_idle_add_full deletes it once the source is gone, whether the function ran or the source
    // was removed before its turn. G_PRIORITY_DEFAULT puts it ahead of ordinary idle work, which
    // has a lower priority.
    struct Posted {
        std::function<void()> fn;
    };
    // An idle source of the default context: thread-safe to add, and never run inline.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            static_cast<Posted*>(p)->fn();
            return G_SOURCE_REMOVE;
        },
        new Posted{std::move(fn)}, [](gpointer p) { delete static_cast<Posted*>(p); });
}

// --- Impl ------------------------------------------------------------------------

ShellWindow* GtkShell::Impl::find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

ShellWindow* GtkShell::Impl::find_view(WebKitWebView* view) {
    for (auto& [label, w] : windows)
        if (w->view == view) return w.get();
    return nullptr;
}

ShellWindow* GtkShell::Impl::find_window(GtkWindow* window) {
    for (auto& [label, w] : windows)
        if (w->window == window) return w.get();
    return nullptr;
}

// The comparison is exact and register_uri_scheme stores names in lower case, so the scheme has to
// be passed in lower case to be found.
bool GtkShell::Impl::registered(std::string_view scheme) const {
    return std::any_of(schemes.begin(), schemes.end(), [&](const auto& s) { return s.first == scheme; });
}

// Leading slashes are dropped and one is put back, so "index.html" and "/index.html" give the same
// address. An empty page gives the origin followed by "/". A development server's origin, when
// set, takes the place of the built-in one.
std::string GtkShell::Impl::page_url(std::string_view page) const {
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    if (!dev_origin.empty()) return dev_origin + "/" + std::string(page);
    return fmt::format("{}/{}", kAppOrigin, page);
}

void GtkShell::Impl::build_context() {
    // The pages keep their local storage between runs, under the application's
    // own folders (which the data purge removes). Where the user's folders
    // cannot be resolved, nothing is kept rather than written to a guess.
    auto data = xdg_base_dir(XdgBase::data);
    auto cache = xdg_base_dir(XdgBase::cache);
    // Both folders must resolve for anything to be stored; if one is missing, the ephemeral
    // manager keeps everything in memory.
    WebKitWebsiteDataManager* manager =
        data && cache ? webkit_website_data_manager_new("base-data-directory", (*data / application_id).c_str(),
                                                        "base-cache-directory", (*cache / application_id).c_str(),
                                                        nullptr)
                      : webkit_website_data_manager_new_ephemeral();
    context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager, so the one from its creation can go. The
    // reference to the context stays with the Impl until ~GtkShell.
    g_object_unref(manager);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
#ifdef CORV_TEST_HOOKS
    if (options.allow_automation) {
        automation = true;
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#endif
    register_schemes();
}

// Creates a window with its web view, adds it to `windows` and starts its page, except for the
// main window. All checks come before the first GTK call, so a refused spec leaves nothing behind
// to clean up. A returned string becomes the error of the Result, and `{}` is success.
Result<void, std::string> GtkShell::Impl::make_window(const WindowSpec& spec, bool show_now, bool center) {
    if (context == nullptr) return "the shell is not running";
    if (!valid_label(spec.label))
        return fmt::format("window label `{}` may only hold letters, digits and `-`, `/`, `:`, `_`", spec.label);
    if (find(spec.label) != nullptr) return fmt::format("a window with label `{}` already exists", spec.label);

    std::string url;
    // The label alone decides the kind of window: an application label takes a page name, which
    // page_url completes, while any other label takes a full address, either on the web or of a
    // registered scheme.
    if (is_app_window(spec.label)) {
        if (!names_app_page(spec.url))
            return fmt::format("the window `{}` shows only the application's own pages", spec.label);
        url = page_url(spec.url);
    } else {
        if (!is_web_address(spec.url) && !registered(scheme_of(spec.url)))
            return fmt::format("the window `{}` cannot show `{}`", spec.label, spec.url);
        url = spec.url;
    }

    auto w = std::make_unique<ShellWindow>();
    w->label = spec.label;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = GTK_WINDOW(window);
    gtk_window_set_title(w->window, spec.title.c_str());
    // GTK reads -1 as "no default size", so each side is raised to at least 1: a spec of -1 x 600
    // asks for 1 x 600.
    gtk_window_set_default_size(w->window, std::max(spec.width, 1), std::max(spec.height, 1));
    // One positive minimum is enough to set the hints. GDK_HINT_MIN_SIZE tells GTK to read just
    // the minimum fields of the struct, so the other zeroes in it do not act as limits.
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(w->window, spec.decorations ? TRUE : FALSE);
    if (center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    if (spec.background_rgba) paint_background(window, *spec.background_rgba);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    // The context and the automation flag are construct-only properties: they have to be given
    // while the view is created and cannot be set afterwards.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                           "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    // The view draws a background of its own over the window's, so it needs the colour as well;
    // otherwise its default would show until the page paints.
    if (spec.background_rgba) {
        GdkRGBA color = to_gdk(*spec.background_rgba);
        webkit_web_view_set_background_color(w->view, &color);
    }
    // The container takes over the view's floating reference, so the view is destroyed with its
    // window. ShellWindow keeps plain pointers to both and owns neither.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    // The handlers are connected before any load starts, so that the very first navigation already
    // passes on_decide_policy. They hold `this` as a bare pointer; run destroys the windows left
    // over while the Impl still exists.
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);

    if (app != nullptr) gtk_application_add_window(app, w->window);
    if (spec.maximized) gtk_window_maximize(w->window);

    ShellWindow* raw = w.get();
    // The entry must be in the map before the page loads or the window shows, because the handlers
    // find their window there: on_decide_policy would refuse the first load of a view it does not
    // know. `raw` is taken beforehand since the move empties `w`.
    windows.emplace(spec.label, std::move(w));
    // The main window's page waits for the setup step; every other window loads at once.
    if (spec.label != config.main_window.window.label) webkit_web_view_load_uri(raw->view, url.c_str());
    if (show_now) gtk_widget_show(window);
    return {};
}

namespace {

// Runs `body` in the page with `args` as its named arguments, never spliced
// into the script; a payload that is not JSON fails in JSON.parse and is dropped.
void call_in_page(WebKitWebView* view, const char* body, GVariant* args) {
    // The call takes over the floating `args`, so the callers do not release them. It returns at
    // once, and the callback runs when the script has finished.
    webkit_web_view_call_async_javascript_function(
        view, body, -1, args, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // Undeliverable events are dropped silently.
            if (value != nullptr) g_object_unref(value);
            g_clear_error(&error);
        },
        nullptr);
}

}  // namespace

// Sends one event to a page, provided it is an application page that has subscribed to that name;
// otherwise the event is dropped and not kept for later. on_load_changed empties the
// subscriptions, so a reloaded page has to subscribe again.
void GtkShell::Impl::deliver(ShellWindow& w, std::string_view event, const std::string& payload_json) {
    if (!w.app_pages() || !w.listening.contains(event)) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    // g_variant_new_string copies the text, so the temporary std::string may end with this
    // statement.
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(std::string(event).c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    static constexpr const char* kBody =
        "const receiver = window.__CORV_IPC__;"
        "if (receiver && typeof receiver.emit === 'function') receiver.emit(event, JSON.parse(payload));";
    call_in_page(w.view, kBody, g_variant_builder_end(&args));
}

// Like deliver, but addressed to a numbered channel instead of an event name, so no subscription
// is looked up. The index is handed to the page along with each payload, which lets the receiver
// tell the messages' order.
void GtkShell::Impl::deliver_channel(ShellWindow& w, std::uint32_t channel, std::uint64_t index,
                                     const std::string& payload_json) {
    if (!w.app_pages()) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_uint32(channel));
    // JavaScript numbers are doubles, so the 64-bit index is converted here. It stays exact up to
    // 2^53, which is 9007199254740992.
    g_variant_builder_add(&args, "{sv}", "index", g_variant_new_double(static_cast<double>(index)));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    static constexpr const char* kBody =
        "const receiver = window.__CORV_IPC__;"
        "if (receiver && typeof receiver.channel === 'function') receiver.channel(id, index, JSON.parse(payload));";
    call_in_page(w.view, kBody, g_variant_builder_end(&args));
}

// The first call wins: after quit(1) a later quit(0) changes nothing, and the code stays 1. This
// ends the main loop but destroys no window; run does that once g_application_run has returned.
void GtkShell::Impl::quit(int code) {
    if (exiting) return;
    exiting = true;
    exit_code = code;
    if (app != nullptr) g_application_quit(G_APPLICATION(app));
}

// --- GtkShell ----------------------------------------------------------------------

void GtkShell::prepare_web_processes() {
    // The pages are painted on the CPU and composited on the GPU. They are
    // mostly still, and their animations move composited layers, which paints
    // nothing again. Painting on the GPU instead gives the web process GL
    // contexts and texture caches of its own (about 90 MiB more where the GL is
    // Mesa's software renderer) and takes video memory from the game. A value
    // the user set is kept.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

GtkShell::GtkShell(AppConfig config, GtkShellOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(config), std::move(options))) {}

// Windows, tray and application are already released at the end of run, which leaves these two
// references. Both are null if "startup" was not emitted, as in a process that handed its command
// line to a running one.
GtkShell::~GtkShell() {
    if (impl_->context != nullptr) g_object_unref(impl_->context);
    if (impl_->icon != nullptr) g_object_unref(impl_->icon);
}

void GtkShell::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }

// An error returned by `setup` stops the start: its text becomes failure() and the exit code is 1.
void GtkShell::set_setup(std::function<Result<void, std::string>()> setup) { impl_->setup = std::move(setup); }

void GtkShell::set_second_instance_handler(std::function<void(std::vector<std::string>, std::string)> handler) {
    impl_->second_instance = std::move(handler);
}

void GtkShell::set_close_handler(std::function<bool()> handler) { impl_->close_main = std::move(handler); }

// A handler set here replaces the default reaction to SIGTERM and SIGINT, which is quit(0). It
// therefore has to bring about the exit itself, for example by calling exit().
void GtkShell::set_terminate_handler(std::function<void()> handler) { impl_->terminate = std::move(handler); }

void GtkShell::register_uri_scheme(std::string scheme, UriSchemeHandler handler) {
    // Lower-casing comes first because URI schemes ignore case while registered() compares
    // exactly; "Foo" after "foo" is thus refused as a duplicate.
    scheme = lower(scheme);
    if (!is_free_scheme_name(scheme) || impl_->registered(scheme)) {
        log::error(kLog, "scheme refused", {{"scheme", scheme}});
        return;
    }
    impl_->schemes.emplace_back(std::move(scheme), std::move(handler));
    // Registered with the web context now when it exists already, else when it is built.
    if (impl_->context != nullptr) impl_->register_custom_scheme(impl_->schemes.size() - 1);
}

#ifdef CORV_TEST_HOOKS
void GtkShell::add_test_page(std::string path, std::string mime, std::string body) {
    impl_->test_pages[std::move(path)] = {std::move(mime), std::move(body)};
}
#endif

// Runs the application until it quits and returns the exit code. In a second process it hands the
// command line to the first one and returns that one's status. After a successful restart it does
// not return at all, and a failed restart gives 1.
int GtkShell::run(int argc, char** argv) {
    Impl& impl = *impl_;
    impl.args.assign(argv, argv + argc);
#ifndef NDEBUG
    // Development builds may show the front-end's development server instead of
    // the embedded pages; only a loopback http address is taken.
    if (const char* dev = std::getenv("CORV_DEV_URL"); dev != nullptr && *dev != '\0') {
        if (auto origin = dev_server_origin(dev)) {
            impl.dev_origin = *origin;
            log::info(kLog, "pages from the development server", {{"origin", *origin}});
        } else {
            log::warn(kLog, "CORV_DEV_URL ignored: not a loopback http address", {{"value", dev}});
        }
    }
#endif

    // With this flag GLib delivers each start, the first and later ones alike, as a "command-line"
    // signal in the primary process, arguments included.
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    impl.app = new_application(&impl, flags);
    GError* error = nullptr;
    // Without a session bus GLib already runs the application on its own; a
    // bus that refuses the name is handled the same way.
    if (!g_application_register(G_APPLICATION(impl.app), nullptr, &error)) {
        log::warn(kLog, "single instance unavailable", {{"error", error != nullptr ? error->message : "unknown"}});
        g_clear_error(&error);
        g_object_unref(impl.app);
        impl.app = new_application(&impl, static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE));
    }
    // The replacement made above is not registered until g_application_run does it, and GLib
    // allows the question about being remote just for a registered application. Hence the order of
    // the two tests.
    bool remote = g_application_get_is_registered(G_APPLICATION(impl.app)) &&
                  g_application_get_is_remote(G_APPLICATION(impl.app));

    // GLib turns the signals into events of the loop.
    auto on_signal = +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (impl->terminate)
            impl->terminate();
        else
            impl->quit(0);
        // The source stays in place so that a second signal is handled too, and so that its id is
        // still valid when run removes it after the loop.
        return G_SOURCE_CONTINUE;
    };
    const guint term_source = g_unix_signal_add(SIGTERM, on_signal, &impl);
    const guint int_source = g_unix_signal_add(SIGINT, on_signal, &impl);
    int status = g_application_run(G_APPLICATION(impl.app), argc, argv);
    g_source_remove(term_source);
    g_source_remove(int_source);

    // Tear the windows down while the application still exists, then let it go
    // (which gives up the name on the bus before a restart takes it again).
    impl.exiting = true;
    // The widgets are collected first because destroying one runs on_destroy, which erases its
    // entry from `windows`; doing that while looping over the map would invalidate the iterator.
    std::vector<GtkWidget*> open;
    for (auto& [label, w] : impl.windows) open.push_back(GTK_WIDGET(w->window));
    for (GtkWidget* widget : open) gtk_widget_destroy(widget);
    impl.tray.reset();
    g_object_unref(impl.app);
    impl.app = nullptr;

    if (impl.restart_requested) {
        // exec replaces the process without running its exit handlers, so log lines still in the
        // buffer would be lost.
        spdlog::default_logger_raw()->flush();
        // The installed program's path, not /proc/self/exe: after an update
        // the latter names the old program, kept aside as "<name>.previous".
        const std::filesystem::path& program = update::program_path();
        // On success this does not return, so the lines below it are reached after a failure and
        // errno tells the reason.
        update::exec_program(program.empty() ? std::filesystem::path("/proc/self/exe") : program, impl.args);
        log::error(kLog, "restart failed", {{"error", std::strerror(errno)}});
        return 1;
    }
    // For a local run the code comes from quit, because the loop's own status does not carry it.
    return remote ? status : impl.exit_code;
}

// The flag is set before quit and read by run after the loop, when the windows are gone and the
// application's name is free again.
void GtkShell::restart() {
    impl_->restart_requested = true;
    impl_->quit(0);
}

// An unknown label and a window without subscriptions both give an empty list.
std::vector<std::string> GtkShell::listened_events(std::string_view label) {
    ShellWindow* w = impl_->find(label);
    if (w == nullptr) return {};
    return {w->listening.begin(), w->listening.end()};
}

void GtkShell::post_main(std::function<void()> fn) { run_on_main(std::move(fn)); }

Result<void, std::string> GtkShell::send_event(std::string_view event, std::string payload_json, EventTarget target) {
    // The page receives it as a GLib string, which must be UTF-8.
    if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr))
        return fmt::format("the payload of {} is not valid UTF-8", event);
    // The delivery happens later on the main thread, so the event name is copied: the caller's
    // string_view may be gone by then. `this` is captured as it is, so the shell must still exist
    // when the function runs. Success means that the payload was accepted for posting, not that a
    // page received it.
    post_main([this, event = std::string(event), payload = std::move(payload_json), target] {
        for (auto& [label, w] : impl_->windows) {
            if (target == EventTarget::ConsoleOnly && label != "console") continue;
            impl_->deliver(*w, event, payload);
        }
    });
    return {};
}

std::vector<std::string> GtkShell::window_labels() {
    std::vector<std::string> labels;
    for (auto& [label, w] : impl_->windows) labels.push_back(label);
    return labels;
}

bool GtkShell::window_exists(std::string_view label) { return impl_->find(label) != nullptr; }

// An empty result means that there is no such window, as opposed to false for one that is hidden.
std::optional<bool> GtkShell::is_visible(std::string_view label) {
    ShellWindow* w = impl_->find(label);
    if (w == nullptr) return std::nullopt;
    return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
}

void GtkShell::show(std::string_view label) {
    ShellWindow* w = impl_->find(label);
    if (w == nullptr) return;
    // A window manager may place a window anew when it is shown again, so the position saved by
    // hide is asked for before the window appears: hidden at (300, 200), it is moved back to (300,
    // 200). The saved value is used once and then cleared.
    if (w->hidden_at && !gtk_widget_get_visible(GTK_WIDGET(w->window))) {
        gtk_window_move(w->window, w->hidden_at->first, w->hidden_at->second);
        w->hidden_at.reset();
    }
    gtk_widget_show(GTK_WIDGET(w->window));
}

void GtkShell::hide(std::string_view label) {
    ShellWindow* w = impl_->find(label);
    // A window that is already hidden is left alone, since a second call would overwrite the saved
    // position with one read while it is not on screen.
    if (w == nullptr || !gtk_widget_get_visible(GTK_WIDGET(w->window))) return;
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    w->hidden_at = std::make_pair(x, y);
    gtk_widget_hide(GTK_WIDGET(w->window));
}

void GtkShell::unminimize(std::string_view label) {
    if (ShellWindow* w = impl_->find(label)) gtk_window_deiconify(w->window);
}

// The time of the current event lets the window manager see that the request follows a user's
// action; without it focus may be withheld. Outside an event GTK returns GDK_CURRENT_TIME.
void GtkShell::focus(std::string_view label) {
    if (ShellWindow* w = impl_->find(label)) gtk_window_present_with_time(w->window, gtk_get_current_event_time());
}

// Unlike the main window, whose configuration decides both, such a window is shown at once and not
// centred.
Result<void, std::string> GtkShell::create_window(const WindowSpec& spec) {
    return impl_->make_window(spec, true, false);
}

Result<void, std::string> GtkShell::open_url(const std::string& url) {
    // Only web addresses leave for the browser: no file, no custom scheme that a
    // desktop handler would run.
    if (!may_open_in_browser(url)) return fmt::format("{} is not an https address", url);
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(launch), &error);
    g_object_unref(launch);
    if (ok) return {};
    // The text is copied out before g_clear_error frees the message it comes from.
    std::string text = error != nullptr ? error->message : "cannot open the address";
    g_clear_error(&error);
    return text;
}

void GtkShell::exit(int code) { impl_->quit(code); }

std::optional<std::string> GtkShell::failure() const { return impl_->failure; }

}  // namespace corv::app
