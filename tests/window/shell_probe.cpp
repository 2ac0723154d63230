// A small program around the real GTK shell for the window tests: the real
// embedded front-end in the main window, a stub command handler instead of the
// application's, and a few probe pages. WebKitWebDriver starts it and drives
// its pages; the tests also start it directly.
//
//   corv_shell_probe                  run, drivable by WebKitWebDriver
//   corv_shell_probe --fail-setup     the setup step fails
//   corv_shell_probe --exit-code N    exit with N once set up
//   corv_shell_probe --restart-once   restart itself once, then exit 5
//   corv_shell_probe --app-id ID      another name on the session bus
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "app/shell/gtk_shell.hpp"
#include "core/json/json.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/version.hpp"

using namespace corv;
using namespace corv::app;

namespace {

// Served both as an application page (corv://localhost/probe.html) and as a
// document of the corv-art scheme, so the same helpers exist in every window.
constexpr const char* kProbeHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<script src="probe.js"></script>
<script>window.__inlineRan = true;</script>
</head><body><pre id="events"></pre></body></html>
)";

// A receiver that is already defined stays in place, and then __probeEvents stays empty.
// probeInvoke posts the arguments as JSON, {} when none are given, and encodes the command since
// names may hold URL-special characters: plugin:log|log becomes plugin%3Alog%7Clog. An empty reply
// body comes back as null, because JSON.parse would throw on it.
constexpr const char* kProbeJs = R"(
window.__probeEvents = [];
// The shell delivers events to whatever receiver the page installs, as the
// front-end's bridge does.
if (window.__CORV_IPC__ === undefined) {
  Object.defineProperty(window, '__CORV_IPC__', {
    value: Object.freeze({
      emit(event, payload) {
        window.__probeEvents.push({ event, payload });
        document.getElementById('events').textContent += event + '\n';
      },
      channel(id, index, payload) {
        window.__probeEvents.push({ event: 'channel', id, index, payload });
      },
    }),
  });
}
window.probeInvoke = async (cmd, args) => {
  const response = await fetch('ipc://localhost/' + encodeURIComponent(cmd), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  const text = await response.text();
  return { status: response.status, body: text === '' ? null : JSON.parse(text) };
};
)";

// Gives a complete JSON string, quotes and escapes included, ready to be spliced into a raw JSON
// reply: logged becomes "logged" with its quotes.
std::string json_quoted(std::string_view s) {
    json::Writer w;
    w.string(s);
    return w.take();
}

// Text that does not parse yields an empty object, so a command carries on as if it had been
// called without arguments.
json::Value parse_args(const std::string& text) {
    auto parsed = json::parse(text);
    if (auto* v = std::get_if<json::Value>(&parsed)) return *v;
    return json::Value::object();
}

// A missing key and a value that is not a string both read as the empty string, so callers cannot
// tell them from an empty argument.
std::string text_of(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string{};
}

// What the shell's callbacks have seen, read back by the page through probe_state. Each callback
// takes the mutex before it touches another field.
struct ProbeState {
    std::mutex mutex;
    bool setup_ran = false;
    // Keeps this value when setup stops early or finds no tray support; otherwise it becomes
    // "built" or the error text of build_tray.
    std::string tray = "unsupported";
    int tray_opens = 0;
    int close_requests = 0;
    std::vector<std::vector<std::string>> second_starts;
};

}  // namespace

// Reads the flags, registers pages and handlers on the shell, then hands control to run. The
// handlers capture locals of main by reference, so those locals have to live as long as the shell
// can call back.
int main(int argc, char** argv) {
    bool fail_setup = false, restart_once = false;
    // Optional, so that --exit-code 0 (exit at once with 0) differs from no flag at all (keep
    // running).
    std::optional<int> exit_code;
    AppConfig config = generate_context();
    // Unknown arguments are skipped, and so is a flag that needs a value but stands last.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fail-setup") == 0) fail_setup = true;
        if (std::strcmp(argv[i], "--restart-once") == 0) restart_once = true;
        if (std::strcmp(argv[i], "--exit-code") == 0 && i + 1 < argc) exit_code = std::atoi(argv[i + 1]);
        // Has to happen before config is moved into the shell below.
        if (std::strcmp(argv[i], "--app-id") == 0 && i + 1 < argc) config.identity.identifier = argv[i + 1];
    }
    // Set by the first run of --restart-once and inherited by the restarted process.
    bool restarted = std::getenv("CORV_PROBE_RESTARTED") != nullptr;

    GtkShellOptions options;
    options.allow_automation = true;
    GtkShell shell(std::move(config), options);
    ProbeState state;

    shell.add_test_page("/probe.html", "text/html", kProbeHtml);
    shell.add_test_page("/probe.js", "text/javascript", kProbeJs);

    // Answered from another thread: the scheme's completion may come later and elsewhere.
    shell.register_uri_scheme("corv-art", [](const SchemeRequest& request, SchemeResponder respond) {
        // The path is copied and the responder moved into the thread, which may outlive this call
        // and its request reference.
        std::thread([path = request.path, respond = std::move(respond)] {
            if (path == "/probe.html")
                respond({200, "text/html", {}, kProbeHtml});
            else if (path == "/probe.js")
                respond({200, "text/javascript", {}, kProbeJs});
            else
                respond({404, "text/plain", {}, "no such art"});
        }).detach();
    });

    shell.set_setup([&]() -> Result<void, std::string> {
        // Comes before anything else, so a failed setup leaves setup_ran false, posts no exit and
        // builds no tray.
        if (fail_setup) return "probe setup failed on purpose";
        // Held until setup returns, build_tray included. The mutex is not recursive, so the tray's
        // open callback must not run from inside build_tray.
        std::lock_guard lock(state.mutex);
        state.setup_ran = true;
        if (exit_code) shell.post_main([&shell, code = *exit_code] { shell.exit(code); });
        if (restart_once && restarted) shell.post_main([&shell] { shell.exit(5); });
        // The first run finds no variable, sets it and then asks for the restart, in that order so
        // that the new process inherits it. That process takes the branch above and exits with 5,
        // which shows that the restart took place.
        if (restart_once && !restarted) {
            ::setenv("CORV_PROBE_RESTARTED", "1", 1);
            shell.post_main([&shell] { shell.restart(); });
        }
        if (GtkShell::tray_supported()) {
            auto built = shell.build_tray({[&] {
                                             {
                                                 // The inner scope frees the mutex before show is
                                                 // called, so a handler that needs it cannot block on
                                                 // this callback.
                                                 std::lock_guard inner(state.mutex);
                                                 ++state.tray_opens;
                                             }
                                             shell.show("main");
                                         },
                                         [&] { shell.exit(0); }});
            // A tray that cannot be built is only recorded; setup still succeeds.
            state.tray = built ? "built" : built.error();
        }
        return {};
    });

    // Keeps one argument list per later start, in order of arrival; the second string is ignored.
    shell.set_second_instance_handler([&](std::vector<std::string> args, std::string) {
        std::lock_guard lock(state.mutex);
        state.second_starts.push_back(std::move(args));
    });

    shell.set_close_handler([&] {
        std::lock_guard lock(state.mutex);
        // The window stays open, so this count is how a test sees that the close was requested.
        ++state.close_requests;
        return true;  // keep the window, as hiding to the tray does
    });

    // Returns true for a command it takes, even one left unanswered, and false for one it does not
    // know. The second argument of reply is JSON text, so plain strings go through json_quoted
    // first.
    shell.set_invoke_handler([&](Call& call) -> bool {
        json::Value args = parse_args(call.args);
        const std::string& cmd = call.command;
        if (cmd == "get_launcher_version") {
            call.reply(true, json_quoted(kLauncherVersion));
        } else if (cmd == "probe_fail") {
            call.reply(false, R"({"code":"internal","message":"probe failure"})");
        } else if (cmd == "probe_async") {
            // The thread gets its own copy of reply, since the call reference is not to be used
            // after the handler returns. The pause makes a late answer likely.
            std::thread([reply = call.reply] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                reply(true, json_quoted("async-ok"));
            }).detach();
        } else if (cmd == "probe_drop") {
            // Returns without answering: the shell must still settle the page's call.
        } else if (cmd == "probe_echo") {
            // The argument text is inserted unparsed, so the page sees what arrived: window main
            // with {"a":1} gives {"window":"main","args":{"a":1}}.
            call.reply(true, "{\"window\":" + json_quoted(call.window) + ",\"args\":" + call.args + "}");
        } else if (cmd == "probe_show") {
            shell.show("main");
            shell.focus("main");
            call.reply(true, "null");
        } else if (cmd == "probe_open_window") {
            WindowSpec spec;
            spec.label = text_of(args, "label");
            spec.url = text_of(args, "url");
            spec.title = text_of(args, "title");
            spec.width = 900;
            spec.height = 560;
            auto created = shell.create_window(spec);
            call.reply(created.ok(), created ? "null" : json_quoted(created.error()));
        } else if (cmd == "probe_emit") {
            std::string event = text_of(args, "event");
            std::string payload = text_of(args, "payload");
            // Every target other than "console", a missing one included, means the application
            // windows.
            EventTarget target = text_of(args, "target") == "console" ? EventTarget::ConsoleOnly : EventTarget::AppWindows;
            // Only a JSON true selects the other thread. The join ends that thread before emitted
            // is read, which is what lets it capture the locals by reference.
            const json::Value* thread = args.find("thread");
            Result<void, std::string> emitted;
            if (thread != nullptr && thread->is_bool() && thread->as_bool())
                std::thread([&] { emitted = shell.send_event(event, payload, target); }).join();
            else
                emitted = shell.send_event(event, payload, target);
            call.reply(emitted.ok(), emitted ? "null" : json_quoted(emitted.error()));
        } else if (cmd == "probe_state") {
            // Held while the whole reply is built, so the counters and lists belong to one moment.
            std::lock_guard lock(state.mutex);
            json::Writer w;
            w.begin_object();
            w.key("mainVisible");
            // A main window whose visibility is unknown is reported as not visible.
            w.boolean(shell.is_visible("main").value_or(false));
            w.key("setupRan");
            w.boolean(state.setup_ran);
            w.key("tray");
            w.string(state.tray);
            w.key("trayOpens");
            w.number(static_cast<std::int64_t>(state.tray_opens));
            w.key("closeRequests");
            w.number(static_cast<std::int64_t>(state.close_requests));
            w.key("windows");
            w.begin_array();
            for (const std::string& label : shell.window_labels()) w.string(label);
            w.end_array();
            // An array of arrays: starts with a b and then c read [["a","b"],["c"]].
            w.key("secondStarts");
            w.begin_array();
            for (const auto& start : state.second_starts) {
                w.begin_array();
                for (const std::string& a : start) w.string(a);
                w.end_array();
            }
            w.end_array();
            // Titles of the shown top-level windows, native dialogs included.
            w.key("shownTitles");
            w.begin_array();
            // The caller owns the list but not the windows in it, so only the list is freed
            // afterwards.
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* t = toplevels; t != nullptr; t = t->next) {
                GtkWindow* window = GTK_WINDOW(t->data);
                const char* title = gtk_window_get_title(window);
                // Untitled windows are left out, as GTK returns null for their title.
                if (gtk_widget_get_visible(GTK_WIDGET(window)) && title != nullptr) w.string(title);
            }
            g_list_free(toplevels);
            w.end_array();
            w.key("consoleListens");
            w.begin_array();
            for (const std::string& e : shell.listened_events("console")) w.string(e);
            w.end_array();
            w.end_object();
            call.reply(true, w.take());
        } else if (cmd == "plugin:updater|download") {
            // Three messages on the page's channel, the second from another
            // thread, then the reply.
            const std::string channel = text_of(args, "onEvent");
            // The id is the number after the first colon, so x:42 gives 42. Without a colon, npos
            // + 1 wraps to 0 and the whole text is read as the number.
            std::uint32_t id = static_cast<std::uint32_t>(std::stoul(channel.substr(channel.find(':') + 1)));
            call.send(id, R"({"event":"Started","data":{"contentLength":2}})");
            // Joined at once, so the order stays Started, Progress, Finished. The single chunk of
            // 2 matches the announced contentLength of 2.
            std::thread([send = call.send, id] { send(id, R"({"event":"Progress","data":{"chunkLength":2}})"); }).join();
            call.send(id, R"({"event":"Finished"})");
            call.reply(true, "null");
        } else if (cmd == "plugin:log|log") {
            // A granted shell command the shell leaves to the application.
            call.reply(true, json_quoted("logged"));
        } else {
            return false;
        }
        return true;
    });

    // Pages and handlers are all registered by now, since setup and the first page may need them
    // as soon as the shell runs.
    int code = shell.run(argc, argv);
    // The failure text goes to stderr only; the exit code is still the one run returned.
    if (auto failure = shell.failure()) std::fprintf(stderr, "%s\n", failure->c_str());
    return code;
}
