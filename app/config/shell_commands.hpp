// The shell's own commands as the pages call them, each with the keys it
// reads and the type of its answer, and the shell's own event. The GTK shell
// reads its calls and writes its answers through these declarations, and the
// front-end's contract is written from the same ones, so the two sides agree
// by construction. The updater's commands, which the application answers, are
// declared the same way (app/update/update_payloads.hpp).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "app/commands/args.hpp"
#include "app/shell/shell.hpp"
#include "core/json/codec.hpp"
#include "core/json/shape.hpp"

namespace corv::app {

// The channel id in an argument of the form "__CHANNEL__:<id>".
inline std::optional<std::uint32_t> channel_id(std::string_view argument) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!argument.starts_with(prefix)) return std::nullopt;
    argument.remove_prefix(prefix.size());
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(argument.data(), argument.data() + argument.size(), id);
    if (argument.empty() || ec != std::errc{} || end != argument.data() + argument.size()) return std::nullopt;
    return id;
}

// A one-way message stream from the shell to the calling page, passed among
// a call's arguments as "__CHANNEL__:<id>"; it carries messages of type `M`.
template <class M>
struct EventChannel {
    std::uint32_t id = 0;

    // Sends one message with the call's channel sender (`Call::send`).
    template <class Send>
    void send(const Send& sender, const M& message) const {
        sender(id, bridge_text(message));
    }

    // The contract's word for it: {"type":"channel","of":<the messages' shape>}.
    static void describe_shape(json::Shapes& shapes, json::Writer& w) {
        w.begin_object();
        w.key("type");
        w.string("channel");
        w.key("of");
        json::describe<M>(shapes, w);
        w.end_object();
    }
};

template <class M>
struct EventChannelCodec {
    static constexpr std::string_view expected = "an event channel";
    template <class Src>
    static bool read(Src& s, EventChannel<M>& out) {
        std::string text;
        if (!json::Codec<std::string>::read(s, text)) return false;
        auto id = channel_id(text);
        if (!id) return s.fail(fmt::format("`{}` is not an event channel", text)), false;
        out.id = *id;
        return true;
    }
};

// A shell command in the contract: its name, its keys and its answer's shape.
struct ShellCommandInfo {
    std::string_view name;
    std::span<const ArgSpec> args;
    json::DescribeFn answer;
};

// A shell command: its name, the keys it reads (as a command of the
// dispatcher declares them) and the type `Answer` it answers with
// (`std::nullptr_t` for null).
template <class Answer, class... A>
struct ShellCommand {
    using AnswerType = Answer;
    using Values = typename ArgList<A...>::Values;

    std::string_view name;
    ArgList<A...> args;

    constexpr ShellCommandInfo info() const { return {name, args.specs, &json::describe<Answer>}; }

    // The values of one call's keys (its JSON argument object), or the
    // refusal naming the key that is missing or of the wrong type.
    Result<Values, Rejection> read(std::string_view arguments) const { return Args(name, arguments).read(args); }

    // The reply's text for an answer.
    static std::string answer(const Answer& value) { return bridge_text(value); }
};

template <class Answer, class... A>
constexpr ShellCommand<Answer, A...> shell_command(std::string_view name, A... keys) {
    return ShellCommand<Answer, A...>{name, arg_list(keys...)};
}

// The payload of `window://resized`: the window's new size.
struct WindowSize {
    int width = 0;
    int height = 0;
};

namespace events {
// Sent by the shell to the page of the window that changed size, only.
struct WindowResized {
    static constexpr std::string_view name = "window://resized";
    using Payload = WindowSize;
};
}  // namespace events

// The file picker's options. A filter's extensions are matched in any case.
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> defaultPath;  // a folder to start in, or a file to start on
    std::optional<std::vector<DialogFilter>> filters;
    std::optional<bool> directory;  // a folder is chosen instead of a file
};

}  // namespace corv::app

template <>
struct corv::json::Record<corv::app::WindowSize> {
    static constexpr std::string_view name = "WindowSize";
    static constexpr auto fields = std::make_tuple(required("width", &corv::app::WindowSize::width),
                                                   required("height", &corv::app::WindowSize::height));
};

template <>
struct corv::json::Record<corv::app::DialogFilter> {
    static constexpr std::string_view name = "DialogFilter";
    static constexpr auto fields = std::make_tuple(required("name", &corv::app::DialogFilter::name),
                                                   required("extensions", &corv::app::DialogFilter::extensions));
};

template <>
struct corv::json::Record<corv::app::OpenDialogOptions> {
    using T = corv::app::OpenDialogOptions;
    static constexpr std::string_view name = "OpenDialogOptions";
    static constexpr auto fields =
        std::make_tuple(optional_omit("title", &T::title), optional_omit("defaultPath", &T::defaultPath),
                        optional_omit("filters", &T::filters), optional_omit("directory", &T::directory));
};

namespace corv::app {

namespace shell_commands {
inline constexpr auto kAppIdentifier = shell_command<std::string>("plugin:app|identifier");
inline constexpr auto kAppName = shell_command<std::string>("plugin:app|name");
inline constexpr auto kAppVersion = shell_command<std::string>("plugin:app|version");
// The chosen path, or null when the player cancels.
inline constexpr auto kDialogOpen =
    shell_command<std::optional<std::string>>("plugin:dialog|open", arg<std::optional<OpenDialogOptions>>("options"));
inline constexpr auto kEventListen = shell_command<std::nullptr_t>("plugin:event|listen", arg<std::string>("event"));
inline constexpr auto kEventUnlisten = shell_command<std::nullptr_t>("plugin:event|unlisten", arg<std::string>("event"));
inline constexpr auto kProcessExit =
    shell_command<std::nullptr_t>("plugin:process|exit", arg<std::optional<std::int32_t>>("code"));
inline constexpr auto kProcessRestart = shell_command<std::nullptr_t>("plugin:process|restart");
// The window commands apply to the window whose page calls them.
inline constexpr auto kWindowClose = shell_command<std::nullptr_t>("plugin:window|close");
inline constexpr auto kWindowInternalToggleMaximize = shell_command<std::nullptr_t>("plugin:window|internal_toggle_maximize");
inline constexpr auto kWindowIsDecorated = shell_command<bool>("plugin:window|is_decorated");
inline constexpr auto kWindowIsFocused = shell_command<bool>("plugin:window|is_focused");
inline constexpr auto kWindowIsMaximized = shell_command<bool>("plugin:window|is_maximized");
inline constexpr auto kWindowIsMinimized = shell_command<bool>("plugin:window|is_minimized");
inline constexpr auto kWindowIsResizable = shell_command<bool>("plugin:window|is_resizable");
inline constexpr auto kWindowIsVisible = shell_command<bool>("plugin:window|is_visible");
inline constexpr auto kWindowMaximize = shell_command<std::nullptr_t>("plugin:window|maximize");
inline constexpr auto kWindowMinimize = shell_command<std::nullptr_t>("plugin:window|minimize");
inline constexpr auto kWindowStartDragging = shell_command<std::nullptr_t>("plugin:window|start_dragging");
inline constexpr auto kWindowTitle = shell_command<std::string>("plugin:window|title");
inline constexpr auto kWindowToggleMaximize = shell_command<std::nullptr_t>("plugin:window|toggle_maximize");
inline constexpr auto kWindowUnmaximize = shell_command<std::nullptr_t>("plugin:window|unmaximize");
}  // namespace shell_commands

// Every command the shell answers itself, in the order of the grants that
// give it a body of the shell's (app/config/permissions.cpp).
std::span<const ShellCommandInfo> shell_command_table();

}  // namespace corv::app
