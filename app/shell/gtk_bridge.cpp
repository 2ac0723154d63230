// The pages' way in: the application's own scheme serving the embedded
// front-end, the `ipc` scheme that carries command calls, the schemes the
// application registers, and the shell commands answered here.
#include <atomic>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "app/config/assets.hpp"
#include "app/config/permissions.hpp"
#include "app/config/shell_commands.hpp"
#include "app/shell/gtk_internal.hpp"
#include "core/json/json.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/url/percent.hpp"

namespace corv::app {

namespace {

constexpr std::string_view kLog = "corv_launcher_lib::shell";

// A call's arguments are a small JSON object; anything far larger is not one of ours.
constexpr std::size_t kMaxCallBody = 8 * 1024 * 1024;
constexpr std::size_t kMaxCommandName = 256;

using Header = std::pair<std::string, std::string>;

// Hands the response to WebKit and gives up each local reference once the next object holds its
// own. `g_bytes_new` copies the body, so `r` may go away as soon as this returns. Call it on the
// main thread, once per request.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& r) {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    if (!r.mime.empty()) webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Replaces and does not append, so a Content-Type that also stands in `r.headers` gives way to
    // `r.mime` and the page sees one value.
    if (!r.mime.empty()) soup_message_headers_replace(headers, "Content-Type", r.mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// One request in flight. Answers exactly once: the first answer wins, and a
// request whose last handle goes away unanswered gets the fallback, so a page
// never waits forever. WebKit's objects are touched on the main thread only.
class Pending {
public:
    // Takes its own reference on the request, since the answer may come long after WebKit's
    // callback has returned.
    Pending(WebKitURISchemeRequest* request, SchemeResponse fallback)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), fallback_(std::move(fallback)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    // Runs on whichever thread drops the last handle, which is why `send` has to cope with any
    // thread.
    ~Pending() {
        if (!answered_.exchange(true)) send(std::move(fallback_));
    }

    // The atomic exchange settles a race: of two threads answering together, one reads false and
    // sends, the other reads true and its response is dropped.
    void answer(SchemeResponse r) {
        if (answered_.exchange(true)) return;
        send(std::move(r));
    }

private:
    // Reached once per object, as both callers pass the `answered_` exchange first. The reference
    // taken in the constructor is released here after `finish`, on the main thread in either
    // branch.
    void send(SchemeResponse r) {
        WebKitURISchemeRequest* request = request_;
        request_ = nullptr;
        if (g_main_context_is_owner(g_main_context_default())) {
            finish(request, r);
            g_object_unref(request);
            return;
        }
        // Captures the raw request and the response but not `this`: when the destructor is the
        // caller, the object is gone by the time the main loop runs this.
        run_on_main([request, r = std::move(r)] {
            finish(request, r);
            g_object_unref(request);
        });
    }

    WebKitURISchemeRequest* request_;
    SchemeResponse fallback_;
    std::atomic<bool> answered_{false};
};


// A missing header and an empty one both give "". For Origin this means `ipc_response` leaves out
// the allow-origin header.
std::string header_of(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* value = headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
    return value != nullptr ? value : "";
}

std::string method_of(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    return method != nullptr ? method : "GET";
}

bool host_is_localhost(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    return uri != nullptr && is_local_request(uri);
}

SchemeResponse text_response(int status, std::string text) {
    return SchemeResponse{status, "text/plain; charset=utf-8", {{"X-Content-Type-Options", "nosniff"}}, std::move(text)};
}

// `json` must already be encoded JSON, so plain refusal texts go through `json_string` first.
SchemeResponse ipc_response(int status, std::string json, const std::string& origin) {
    SchemeResponse r{status, "application/json", {{"Cache-Control", "no-store"}}, std::move(json)};
    // Every answer is readable by the page that asked, refusals included, so the
    // page's call settles with the refusal text instead of a network error.
    if (!origin.empty()) r.headers.emplace_back("Access-Control-Allow-Origin", origin);
    return r;
}

// "corv://localhost/<path>": the last segment names a file when it has an extension.
bool names_a_file(std::string_view decoded) {
    // Takes a decoded path without query. "/assets/app.js" has the last segment "app.js" and gives
    // true; "/v1.2/info" gives false, because the dot stands in an earlier segment.
    auto slash = decoded.rfind('/');
    std::string_view last = slash == std::string_view::npos ? decoded : decoded.substr(slash + 1);
    return last.find('.') != std::string_view::npos;
}

// Keeps a position in `schemes` and not a pointer to the entry, so growth of the list cannot leave
// it dangling. The position must keep naming the same entry for as long as the scheme is
// registered.
struct CustomScheme {
    GtkShell::Impl* impl;
    std::size_t index;
};

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell::Impl*>(data)->handle_page(request);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell::Impl*>(data)->handle_ipc(request);
}

void on_custom_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* scheme = static_cast<CustomScheme*>(data);
    GtkShell::Impl* impl = scheme->impl;
    SchemeRequest r;
    r.uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    r.path = path != nullptr ? path : "";
    r.method = method_of(request);
    // The label stays empty when the request has no view or the view belongs to none of the
    // shell's windows.
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
        if (ShellWindow* w = impl->find_view(view)) r.window = w->label;
    // Made before the handler is looked up, so that every way out answers. The responder and its
    // copies share this object; if the handler drops them all without calling one, the page gets
    // the 500.
    auto pending = std::make_shared<Pending>(request, text_response(500, "no answer"));
    SchemeResponder responder = [pending](SchemeResponse response) { pending->answer(std::move(response)); };
    // A copy, so the handler stays intact while it runs even if its entry in `schemes` changes.
    UriSchemeHandler handler = impl->schemes[scheme->index].second;
    if (!handler) {
        pending->answer(text_response(404, "not found"));
        return;
    }
    handler(r, std::move(responder));
}

// The body of a POST arrives as a stream; it is read without blocking the main thread.
struct BodyRead {
    GtkShell::Impl* impl;
    // This and `stream` are owned references. The struct passes from one asynchronous read to the
    // next, and `done` in `on_body_chunk` releases both and deletes it.
    WebKitURISchemeRequest* request;
    GInputStream* stream;
    std::string key;
    std::string origin;
    std::string data;
};

// Declared ahead because it and `on_body_chunk` call for each other: each chunk asks for the next.
void read_next(BodyRead* read);

void on_body_chunk(GObject*, GAsyncResult* result, gpointer user) {
    auto* read = static_cast<BodyRead*>(user);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(read->stream, result, &error);
    // The single end of a read: it answers the failure or dispatches the call, then frees
    // everything. `read` is invalid afterwards, so each caller returns at once.
    auto done = [read](std::optional<SchemeResponse> failure) {
        if (failure)
            finish(read->request, *failure);
        else
            read->impl->dispatch(read->request, std::move(read->key), std::move(read->data), std::move(read->origin));
        g_object_unref(read->stream);
        g_object_unref(read->request);
        delete read;
    };
    if (bytes == nullptr) {
        std::string text = error != nullptr ? error->message : "unreadable request";
        g_clear_error(&error);
        done(ipc_response(400, json_string(text), read->origin));
        return;
    }
    gsize size = 0;
    const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // A chunk of zero bytes is how GIO reports the end of the stream, so the body is complete
    // here.
    if (size == 0) {
        g_bytes_unref(bytes);
        done(std::nullopt);
        return;
    }
    read->data.append(chunk, size);
    g_bytes_unref(bytes);
    // Checked after each chunk, so the limit holds even without a declared length. A body of
    // exactly 8388608 bytes passes and one byte more is refused; with chunks of at most 65536
    // bytes the buffer never holds more than 8454144.
    if (read->data.size() > kMaxCallBody) {
        done(ipc_response(413, json_string("the call's arguments are too large"), read->origin));
        return;
    }
    read_next(read);
}

// One read is outstanding at a time, so chunks are appended in order and nothing else touches
// `data` meanwhile.
void read_next(BodyRead* read) {
    g_input_stream_read_bytes_async(read->stream, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, on_body_chunk, read);
}

// No text at all counts as an empty object, for calls without arguments. Malformed JSON and values
// of another kind, such as `[1]` or `"a"`, give nullopt.
std::optional<json::Value> parse_object(const std::string& text) {
    if (text.empty()) return json::Value::object();
    auto parsed = json::parse(text);
    if (!std::holds_alternative<json::Value>(parsed)) return std::nullopt;
    json::Value v = std::get<json::Value>(std::move(parsed));
    if (!v.is_object()) return std::nullopt;
    return v;
}

}  // namespace

// Encodes a text as a JSON string with its quotes, since the page reads refusals as JSON just like
// results.
std::string json_string(std::string_view text) {
    json::Writer w;
    w.string(text);
    return w.take();
}

void GtkShell::Impl::register_schemes() {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    std::string page(kPageScheme), ipc(kIpcScheme);
    // Registered without a destroy notifier: WebKit keeps the bare `this`, so the Impl has to
    // outlive every request the context can still deliver.
    webkit_web_context_register_uri_scheme(context, page.c_str(), on_page_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, page.c_str());
    webkit_web_context_register_uri_scheme(context, ipc.c_str(), on_ipc_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, ipc.c_str());
    // The pages call the bridge cross-origin ("corv://localhost" to "ipc://localhost").
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc.c_str());
    for (std::size_t i = 0; i < schemes.size(); ++i) register_custom_scheme(i);
}

void GtkShell::Impl::register_custom_scheme(std::size_t index) {
    const std::string& name = schemes[index].first;
    // The context owns the CustomScheme and frees it through the notifier, so nothing here keeps
    // the pointer.
    webkit_web_context_register_uri_scheme(context, name.c_str(), on_custom_request, new CustomScheme{this, index},
                                           [](gpointer p) { delete static_cast<CustomScheme*>(p); });
    // Secure, so that an application page may load from it without mixed content.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          name.c_str());
}

void GtkShell::Impl::handle_page(WebKitURISchemeRequest* request) {
    std::string method = method_of(request);
    if (method != "GET" && method != "HEAD") {
        finish(request, text_response(405, "method not allowed"));
        return;
    }
    if (!host_is_localhost(request)) {
        finish(request, text_response(404, "not found"));
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string_view path = raw_path != nullptr ? raw_path : "/";
    // Without "?" or "#" the search gives npos and the whole path is kept.
    path = path.substr(0, path.find_first_of("?#"));
    // One trailing slash goes before decoding: "/play/" becomes "/play", while an encoded slash at
    // the end, as in "/play%2F", survives as "/play/". The root "/" becomes empty here and gets
    // its slash back on the next line.
    std::string decoded = url::percent_decode(path.ends_with('/') ? path.substr(0, path.size() - 1) : path);
    if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');

#ifdef CORV_TEST_HOOKS
    // Looked up before the embedded files, so a test page hides an asset of the same path. Only
    // names ending in ".html" get a policy header.
    if (auto it = test_pages.find(decoded); it != test_pages.end()) {
        SchemeResponse r{200, it->second.first, {{"X-Content-Type-Options", "nosniff"}}, it->second.second};
        if (decoded.ends_with(".html"))
            r.headers.emplace_back("Content-Security-Policy", content_security_policy_header(decoded));
        finish(request, r);
        return;
    }
#endif

    // Gets the path still encoded; `decoded` serves the comparison below and the log.
    std::optional<ServedAsset> served = serve_asset(path);
    // A missing script, style or picture is a missing file, not a route of the
    // page: answering it with the main page would hand HTML to a <script>.
    bool found = served.has_value();
    // The asset served may be another file than the one asked for. For "/missing.js" its path
    // differs from the request and the answer becomes a 404; "/settings" has no extension, so
    // whatever asset was chosen stands.
    if (found && names_a_file(decoded)) found = served.value().asset->path == decoded;
    if (!found) {
        log::warn(kLog, "page file not found", {{"path", decoded}});
        finish(request, text_response(404, "not found"));
        return;
    }
    SchemeResponse r{200, std::string(served->asset->mime), {{"X-Content-Type-Options", "nosniff"}},
                     std::move(served->body)};
    if (!served->policy.empty()) r.headers.emplace_back("Content-Security-Policy", std::move(served->policy));
    finish(request, r);
}

void GtkShell::Impl::handle_ipc(WebKitURISchemeRequest* request) {
    std::string origin = header_of(request, "Origin");
    std::string method = method_of(request);
    // The browser's CORS preflight, sent ahead of a cross-origin POST with a JSON content type. It
    // names no command to run, so it is settled before the path is looked at.
    if (method == "OPTIONS") {
        SchemeResponse r = ipc_response(204, "", origin);
        // A 204 has no body, so no content type may be announced either.
        r.mime.clear();
        r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
        r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
        // In seconds: the page may reuse this answer for ten minutes and spare a preflight per
        // call.
        r.headers.emplace_back("Access-Control-Max-Age", "600");
        finish(request, r);
        return;
    }
    if (method != "POST") {
        finish(request, ipc_response(405, json_string("the command bridge takes POST requests"), origin));
        return;
    }
    if (!host_is_localhost(request)) {
        finish(request, ipc_response(404, json_string("unknown bridge host"), origin));
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string_view path = raw_path != nullptr ? raw_path : "";
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Decoded first, so a key may arrive escaped: "plugin%3Aapp" becomes "plugin:app", and the
    // prefix test in `dispatch` sees the real name. The length limit below counts decoded bytes as
    // well.
    std::string key = url::percent_decode(path);
    // Command names are short words; anything else is not a call of ours.
    if (key.empty() || key.size() > kMaxCommandName) {
        finish(request, ipc_response(400, json_string("no command named"), origin));
        return;
    }
    // Marks the moment the page is up and talking: start-up time as support
    // and the start-up benchmark read it from the log. Main thread only.
    static bool first_call_seen = false;
    if (!first_call_seen) {
        first_call_seen = true;
        log::info(kLog, "first command received", {{"command", key}});
    }

    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    // A POST without a body goes straight on; `dispatch` and `shell_command` treat the empty text
    // as `{}`.
    if (stream == nullptr) {
        dispatch(request, std::move(key), {}, std::move(origin));
        return;
    }
    // Takes over the stream's reference and adds one for the request, because this function
    // returns before the first chunk arrives. `key` and `origin` are moved away and must not be
    // used after this line.
    auto* read = new BodyRead{this, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), stream, std::move(key),
                              std::move(origin), {}};
    read_next(read);
}

// Both ways out of `handle_ipc` meet here, with or without a body. The window is looked up now and
// not before the body was read, so one that closed in between counts as no window and the call is
// refused.
void GtkShell::Impl::dispatch(WebKitURISchemeRequest* request, std::string key, std::string body, std::string origin) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    ShellWindow* w = view != nullptr ? find_view(view) : nullptr;
    // Every path below answers through this object. If the application takes a call and lets go of
    // its reply unused, the 500 naming the command goes out.
    auto pending = std::make_shared<Pending>(
        request, ipc_response(500, json_string(fmt::format("command {} gave no answer", key)), origin));
    // A failed command is a 400 whose body is the JSON error; the page tells success from failure
    // by the status.
    Reply reply = [pending, origin](bool ok, std::string json) {
        pending->answer(ipc_response(ok ? 200 : 400, std::move(json), origin));
    };

    // The caller is one of the application's pages when its window shows them,
    // the request says it comes from the application's origin and the window's
    // document is still the application's. Frames, web windows, other schemes'
    // documents and outside sites are not.
    const char* view_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    bool local = w != nullptr && w->app_pages() && is_app_origin(origin, dev_origin) && view_uri != nullptr &&
                 is_app_document(view_uri, dev_origin);
    // Keys starting with "plugin:" need a grant for this window's label. Other keys belong to the
    // application and need only a local caller, so one that no handler knows ends as "not found"
    // and not as a refusal.
    bool shell_key = key.starts_with("plugin:");
    const AllowedCommand* granted = local && shell_key ? granted_command(key, w->label) : nullptr;
    if (!local || (shell_key && granted == nullptr)) {
        log::info(kLog, "command refused",
                  {{"command", key}, {"window", w != nullptr ? w->label : "(none)"}, {"origin", origin}});
        pending->answer(ipc_response(403, json_string(acl_refusal(key)), origin));
        return;
    }

    // Non-null only for a local caller with a granted "plugin:" key; the checks above have let
    // nothing else through.
    if (granted != nullptr) {
        shell_command(*w, *granted, body, reply);
        return;
    }
    Call call{w->label, key, body.empty() ? "{}" : body, reply};
    // False from `invoke` means that nobody took the command, and the call is settled here. Once
    // it gives true, the answer is up to whoever holds `reply`.
    if (!invoke || !invoke(call)) reply(false, json_string(fmt::format("command {} not found", key)));
}

std::function<void(std::uint32_t, std::string)> GtkShell::Impl::channel_sender(const std::string& label) {
    // Numbered as sent, so the page can put messages back in order whatever
    // thread sent them.
    auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The index is taken in the sender's own thread, before the hop. One counter serves all
    // channels of a sender and its copies: a message on channel 7 followed by one on channel 9
    // gets 0 and 1.
    return [this, label, next](std::uint32_t channel, std::string payload) {
        std::uint64_t index = next->fetch_add(1);
        run_on_main([this, label, channel, index, payload = std::move(payload)] {
            // Found again by label, since the window may have closed while the message waited; the
            // message is then dropped.
            if (ShellWindow* w = find(label)) deliver_channel(*w, channel, index, payload);
        });
    };
}

// Runs a command already granted to this window. Each branch either answers or hands `reply` on; a
// branch that did neither would leave the page with the 500 from `dispatch`.
void GtkShell::Impl::shell_command(ShellWindow& w, const AllowedCommand& command, const std::string& args,
                                   const Reply& reply) {
    using namespace shell_commands;
    // Holds for commands without arguments too: an array or broken JSON is refused before anything
    // happens to the window.
    if (!parse_object(args)) {
        reply(false, json_string(fmt::format("{}: the arguments are not a JSON object", command.key)));
        return;
    }
    // A command's keys and answer as its declaration gives them.
    auto read = [&](const auto& declared) {
        auto values = declared.read(args);
        // The refusal is sent here, so a caller that gets no values has nothing left to do but
        // return.
        if (!values) reply(false, json_string(values.error().text));
        return values;
    };
    // The declaration fixes the type of the answer, so a value of the wrong kind does not compile.
    // Commands without a result pass nullptr.
    auto answer = [&](const auto& declared, const typename std::remove_cvref_t<decltype(declared)>::AnswerType& value) {
        reply(true, declared.answer(value));
    };
    GtkWindow* window = w.window;
    auto end_process = [&](const auto& declared, std::int32_t code, bool restart) {
        // Answers before the end is queued; the other way round the process could be gone with the
        // page's call still open.
        answer(declared, nullptr);
        run_on_main([this, code, restart] {
            if (restart)
                self.restart();
            else
                quit(code);
        });
    };
    // Used by two commands that differ only in the declaration they answer with. The window
    // manager carries out the change later, so the answer means that it was asked for, not that it
    // has happened.
    auto toggle_maximize = [&](const auto& declared) {
        if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
        answer(declared, nullptr);
    };

    // No default case, so the compiler can point out a handler added to the enum but not treated
    // here.
    switch (command.handler) {
        case ShellHandler::Application: {
            // Granted but not the shell's own work (the updater, say): the application may answer it.
            Call call{w.label, std::string(command.key), args.empty() ? "{}" : args, reply, channel_sender(w.label)};
            if (!invoke || !invoke(call)) reply(false, json_string(fmt::format("{} is not supported", command.key)));
            return;
        }
        case ShellHandler::AppIdentifier: answer(kAppIdentifier, application_id); return;
        case ShellHandler::AppName: answer(kAppName, std::string(config.identity.product_name)); return;
        case ShellHandler::AppVersion: answer(kAppVersion, std::string(config.identity.version)); return;
        case ShellHandler::DialogOpen: {
            auto values = read(kDialogOpen);
            // Left-out options mean the defaults. The reply goes along to `open_dialog`, so
            // nothing is answered here unless the arguments were unreadable.
            if (values) open_dialog(w, std::get<0>(*values).value_or(OpenDialogOptions{}), reply);
            return;
        }
        case ShellHandler::EventListen:
        case ShellHandler::EventUnlisten: {
            const auto& declared = command.handler == ShellHandler::EventListen ? kEventListen : kEventUnlisten;
            auto values = read(declared);
            if (!values) return;
            const std::string& event = std::get<0>(*values);
            if (event.empty()) {
                reply(false, json_string("missing event name"));
                return;
            }
            // Names are not counted: a page that listens twice to one event and unlistens once is
            // no longer listening. Unlistening from an unknown name still succeeds.
            if (command.handler == ShellHandler::EventListen)
                w.listening.insert(event);
            else
                w.listening.erase(event);
            answer(declared, nullptr);
            return;
        }
        case ShellHandler::ProcessExit: {
            auto values = read(kProcessExit);
            // A missing exit code means 0.
            if (values) end_process(kProcessExit, std::get<0>(*values).value_or(0), false);
            return;
        }
        case ShellHandler::ProcessRestart: end_process(kProcessRestart, 0, true); return;
        case ShellHandler::WindowClose:
            // After the reply, and out of WebKit's request callback: closing may
            // destroy the very view that asked. It goes through the same path as
            // the window manager's close button, close handler included.
            answer(kWindowClose, nullptr);
            // Carries the label and not `w`, which may be gone when this runs; a window already
            // closed is simply not found.
            run_on_main([this, label = w.label] {
                if (ShellWindow* target = find(label)) gtk_window_close(target->window);
            });
            return;
        case ShellHandler::WindowInternalToggleMaximize:
            // The drag region's double click follows the window's resizability.
            if (gtk_window_get_resizable(window))
                toggle_maximize(kWindowInternalToggleMaximize);
            else
                answer(kWindowInternalToggleMaximize, nullptr);
            return;
        case ShellHandler::WindowIsDecorated: answer(kWindowIsDecorated, gtk_window_get_decorated(window) != FALSE); return;
        case ShellHandler::WindowIsFocused: answer(kWindowIsFocused, gtk_window_is_active(window) != FALSE); return;
        case ShellHandler::WindowIsMaximized: answer(kWindowIsMaximized, gtk_window_is_maximized(window) != FALSE); return;
        case ShellHandler::WindowIsMinimized: {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
            // A window that is not realized yet has no GdkWindow and counts as not minimized.
            answer(kWindowIsMinimized, gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
            return;
        }
        case ShellHandler::WindowIsResizable: answer(kWindowIsResizable, gtk_window_get_resizable(window) != FALSE); return;
        case ShellHandler::WindowIsVisible: answer(kWindowIsVisible, gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE); return;
        case ShellHandler::WindowMaximize:
            gtk_window_maximize(window);
            answer(kWindowMaximize, nullptr);
            return;
        case ShellHandler::WindowMinimize:
            gtk_window_iconify(window);
            answer(kWindowMinimize, nullptr);
            return;
        case ShellHandler::WindowStartDragging:
            // GTK needs the button, root position and time of a real press to start a move, so
            // without a recorded one the call is refused.
            if (!w.last_press) {
                reply(false, json_string("no pointer press to start a drag from"));
                return;
            }
            gtk_window_begin_move_drag(window, static_cast<gint>(w.last_press->button), w.last_press->x_root,
                                       w.last_press->y_root, w.last_press->time);
            answer(kWindowStartDragging, nullptr);
            return;
        case ShellHandler::WindowTitle: {
            const char* title = gtk_window_get_title(window);
            // GTK gives null for a window without a title; the page gets an empty string.
            answer(kWindowTitle, title != nullptr ? title : "");
            return;
        }
        case ShellHandler::WindowToggleMaximize: toggle_maximize(kWindowToggleMaximize); return;
        case ShellHandler::WindowUnmaximize:
            gtk_window_unmaximize(window);
            answer(kWindowUnmaximize, nullptr);
            return;
    }
}

}  // namespace corv::app
