// What the application needs of the desktop shell. The GTK/WebKit specifics
// live behind this interface (gtk_shell.*), so the command table, the events
// and the policy checks stay plain C++ that tests drive with a fake shell.
//
// Threading: every method is called on the toolkit's main thread unless it
// says otherwise. Code running elsewhere hops over with `post_main`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace corv::app {

// A window the application asks the shell to build.
struct WindowSpec {
    std::string label;
    std::string url;  // "console.html" (a page of the embedded front-end) or an https address
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    bool decorations = true;
    bool maximized = false;
    // RGBA background painted before the page renders; nullopt: the shell's default.
    std::optional<unsigned> background_rgba;
};

// One command call from a page, as the bridge hands it to the application.
struct Call {
    std::string window;   // label of the calling window ("main" or "console")
    std::string command;  // e.g. "get_settings"
    std::string args;     // the JSON argument object as sent ("{}" when none)
    // Answers the call; any thread, exactly once. `ok` false sends `json` as the
    // rejection: a CommandError object {code, message}, or a JSON string for
    // refusals of the bridge itself.
    std::function<void(bool ok, std::string json)> reply;
    // Sends one message on a channel the page passed among the arguments
    // ("__CHANNEL__:<id>"), to the calling page only, in the
    // order of the calls; any thread, before or after the reply. Set by the
    // shell for the shell commands it offers the application; null otherwise.
    std::function<void(std::uint32_t channel, std::string payload_json)> send;
};

// The application's dispatcher. Returns false when the command is not one of
// the application's; the shell then rejects the call with its own text.
using InvokeHandler = std::function<bool(Call&)>;

// Where an event goes.
enum class EventTarget { AppWindows, ConsoleOnly };

class Shell {
public:
    virtual ~Shell() = default;

    // Runs `fn` on the main thread (from any thread). Never runs it inline.
    virtual void post_main(std::function<void()> fn) = 0;

    // Delivers an event already written (`emit` below writes it from its
    // type) to the application's own windows ("main" and "console"), or to
    // "console" only. Never blocks; any thread. An event the shell cannot
    // deliver is dropped and the shell's text says why; no window to deliver
    // to is no failure. Only the console feed reports such drops (a warning);
    // the other emitters drop them silently.
    virtual Result<void, std::string> send_event(std::string_view event, std::string payload_json,
                                                 EventTarget target) = 0;

    // Windows. A failure is the shell's text.
    virtual std::vector<std::string> window_labels() = 0;
    virtual bool window_exists(std::string_view label) = 0;
    virtual std::optional<bool> is_visible(std::string_view label) = 0;
    virtual void show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    virtual Result<void, std::string> create_window(const WindowSpec& spec) = 0;

    // Opens an https address with the desktop's default handler (never a shell command line).
    virtual Result<void, std::string> open_url(const std::string& url) = 0;

    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
};

// An event the backend sends, as a type: its `name`, the type of its
// `Payload` and the windows it goes to (`target`). The front-end's contract
// lists the same types (app/commands/events.hpp), so a name and its payload
// cannot disagree on either side.
template <class E>
concept SentEvent = requires {
    { E::name } -> std::convertible_to<std::string_view>;
    typename E::Payload;
    { E::target } -> std::convertible_to<EventTarget>;
};

// A payload or an answer as it crosses the bridge: its codec's text, and
// "null" for `std::nullptr_t` (a payload or answer of nothing).
template <class T>
std::string bridge_text(const T& value) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) return "null";
    else return json::to_compact(value);
}

// Sends the event `E` with its payload.
template <SentEvent E>
Result<void, std::string> emit(Shell& shell, const typename E::Payload& payload) {
    return shell.send_event(E::name, bridge_text(payload), E::target);
}

}  // namespace corv::app
