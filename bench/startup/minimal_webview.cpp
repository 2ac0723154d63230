// The yardstick for the launcher's start-up: the least a GTK 3 + WebKitGTK
// program needs to show the launcher's built front-end. One undecorated
// 1280x800 window on the same embedded files and content security policy
// ("corv://localhost/index.html"), and an `ipc` scheme that answers every
// call with `null`. No application id, tray, single instance or state.
//
// On the page's first command it prints "first command received" with the
// command and the milliseconds since the process was started, as the
// launcher logs the same moment; run.py times both from its own clock.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/config/assets.hpp"

namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* mime, const std::string& body,
            std::initializer_list<std::pair<const char*, std::string>> headers) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (mime != nullptr) {
        webkit_uri_scheme_response_set_content_type(response, mime);
        soup_message_headers_replace(h, "Content-Type", mime);
    }
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name, value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void on_page(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = corv::app::serve_asset(path != nullptr ? path : "/");
    if (!served) {
        finish(request, 404, "text/plain", "not found", {});
        return;
    }
    std::string mime(served->asset->mime);
    if (served->policy.empty())
        finish(request, 200, mime.c_str(), served->body, {});
    else
        finish(request, 200, mime.c_str(), served->body, {{"Content-Security-Policy", served->policy}});
}

// Milliseconds since the kernel started this process (field 22 of
// /proc/self/stat, in clock ticks since boot), so the dynamic loader's work counts.
long long ms_since_start() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces: fields are counted after its ")".
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    const char* p = stat.c_str() + close + 2;  // field 3
    unsigned long long start_ticks = 0;
    for (int field = 3; field <= 22 && *p != '\0'; ++field) {
        if (field == 22) start_ticks = std::strtoull(p, nullptr, 10);
        p = std::strchr(p, ' ');
        if (p == nullptr) break;
        ++p;
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return now_ms - static_cast<long long>(start_ticks * 1000 / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
}

void on_ipc(WebKitURISchemeRequest* request, gpointer) {
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = in != nullptr ? soup_message_headers_get_one(in, "Origin") : nullptr;
    std::string origin = origin_header != nullptr ? origin_header : "corv://localhost";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method != nullptr && std::string_view(method) == "OPTIONS") {
        finish(request, 204, nullptr, "",
               {{"Access-Control-Allow-Origin", origin},
                {"Access-Control-Allow-Methods", "POST"},
                {"Access-Control-Allow-Headers", "Content-Type"},
                {"Access-Control-Max-Age", "600"}});
        return;
    }
    static bool first_call_seen = false;
    if (!first_call_seen) {
        first_call_seen = true;
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::printf("first command received command=%s after_ms=%lld\n", path != nullptr ? path + 1 : "",
                    ms_since_start());
        std::fflush(stdout);
    }
    finish(request, 200, "application/json", "null", {{"Access-Control-Allow-Origin", origin}});
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_web_context_register_uri_scheme(context, "corv", on_page, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, "corv");
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "corv://localhost/index.html");
    gtk_widget_show_all(window);

    gtk_main();
    return 0;
}
