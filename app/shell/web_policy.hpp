// What the shell's web views may show and who may call the command bridge:
// plain C++ over the URL parser (core/url), which reads every address here as
// the web view itself reads it. The GTK shell asks; tests reach it without a
// window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corv::app {

// Scheme of the application's own pages ("corv://localhost/index.html") and of
// the command bridge ("ipc://localhost/<command>").
inline constexpr std::string_view kPageScheme = "corv";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAppOrigin = "corv://localhost";

// The scheme of `uri` in lower case; empty when the text is no URL.
std::string scheme_of(std::string_view uri);

// The origin of `uri` as the web view writes it in a request's Origin header:
// "scheme://host", then ":port" unless it is the scheme's default; empty when
// the URI names no host (about:, data:, blob:, a file without one) or is no URL.
// The application's own schemes count as origins too, their hosts compared
// without case.
std::string web_origin(std::string_view uri);

// Whether `origin` (an Origin header, or a `web_origin`) is the application's:
// its own scheme's, or the development server's when one serves the pages.
bool is_app_origin(std::string_view origin, std::string_view dev_origin);

// Whether the document at `uri` is one of the application's pages.
bool is_app_document(std::string_view uri, std::string_view dev_origin);

// The origin of a development server address: http on "localhost" or
// "127.0.0.1" only; none for anything else.
std::optional<std::string> dev_server_origin(std::string_view url);

// Whether a request of the page or bridge scheme is for host "localhost" (no
// port): the one host both answer.
bool is_local_request(std::string_view uri);

// Whether `page`, a window's page of the embedded front-end ("console.html"),
// is a path that stays on the application's origin: no address of its own,
// no other host.
bool names_app_page(std::string_view page);

// Whether an application window may hold the document at `uri`: one of its
// own pages, or a frame whose origin the content security policy's frame-src
// admits (the trailer host).
bool app_window_may_show(std::string_view uri, std::string_view dev_origin);

// Whether a web window may show `uri`: http, https, an about:blank or
// about:srcdoc document, or a scheme the application registered.
using SchemeRegistered = std::function<bool(std::string_view scheme)>;
bool web_window_may_show(std::string_view uri, const SchemeRegistered& registered);

// Whether a link a web window wants in a new window is a web address (http or
// https), which the window then shows itself.
bool is_web_address(std::string_view uri);

// Whether `name` (already in lower case) can name a scheme the application
// answers: a scheme's own spelling, none of the web's or the shell's.
bool is_free_scheme_name(std::string_view name);

// Whether `url` may go to the desktop's browser: https with a host only, never
// a file or a custom scheme that a desktop handler would run.
bool may_open_in_browser(std::string_view url);

}  // namespace corv::app
