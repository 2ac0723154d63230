// What the shell's updater commands send the page: the answer of a check and
// the messages on a download's event channel, described once so that the
// front-end's types come from the same tables that write them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "app/config/shell_commands.hpp"
#include "core/json/codec.hpp"
#include "core/json/shape.hpp"
#include "core/json/tagged.hpp"
#include "core/json/value.hpp"

namespace corv::app {

// A release a check found, under the resource id the page installs it by.
struct UpdateDescriptor {
    std::uint32_t rid = 0;
    std::string currentVersion;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    json::Value rawJson;  // the feed's document as it came
};

// A check's answer: null when the feed offers nothing newer.
using UpdateCheckAnswer = std::optional<UpdateDescriptor>;

struct DownloadStarted {
    std::optional<std::uint64_t> contentLength;  // left out when the server declares none
};

struct DownloadProgress {
    std::uint64_t chunkLength = 0;  // the bytes since the last message
};

// The messages on a download's event channel, each its own case.
struct DownloadStartedEvent {
    DownloadStarted data;
};
struct DownloadProgressEvent {
    DownloadProgress data;
};
struct DownloadFinishedEvent {};
using DownloadEvent = std::variant<DownloadStartedEvent, DownloadProgressEvent, DownloadFinishedEvent>;

}  // namespace corv::app

template <>
struct corv::json::Record<corv::app::UpdateDescriptor> {
    using T = corv::app::UpdateDescriptor;
    static constexpr std::string_view name = "UpdateDescriptor";
    static constexpr auto fields =
        std::make_tuple(required("rid", &T::rid), required("currentVersion", &T::currentVersion),
                        required("version", &T::version), optional("date", &T::date), optional("body", &T::body),
                        required("rawJson", &T::rawJson));
};

template <>
struct corv::json::Record<corv::app::DownloadStarted> {
    static constexpr std::string_view name = "DownloadStarted";
    static constexpr auto fields =
        std::make_tuple(optional_omit("contentLength", &corv::app::DownloadStarted::contentLength));
};

template <>
struct corv::json::Record<corv::app::DownloadProgress> {
    static constexpr std::string_view name = "DownloadProgress";
    static constexpr auto fields = std::make_tuple(required("chunkLength", &corv::app::DownloadProgress::chunkLength));
};

template <>
struct corv::json::Record<corv::app::DownloadStartedEvent> {
    static constexpr std::string_view name = "DownloadStartedEvent";
    static constexpr auto fields = std::make_tuple(required("data", &corv::app::DownloadStartedEvent::data));
};

template <>
struct corv::json::Record<corv::app::DownloadProgressEvent> {
    static constexpr std::string_view name = "DownloadProgressEvent";
    static constexpr auto fields = std::make_tuple(required("data", &corv::app::DownloadProgressEvent::data));
};

template <>
struct corv::json::Record<corv::app::DownloadFinishedEvent> {
    static constexpr std::string_view name = "DownloadFinishedEvent";
    static constexpr auto fields = std::make_tuple();
};

template <>
struct corv::json::Tagged<corv::app::DownloadEvent> {
    static constexpr std::string_view name = "DownloadEvent";
    static constexpr std::string_view tag_key = "event";
    static constexpr std::array<std::string_view, 3> tags{"Started", "Progress", "Finished"};
};

namespace corv::app {

// The shell's updater commands, answered by the application. A check
// answers null when the feed offers nothing newer; an install answers null
// once the package is installed, and sends the download's course on the
// channel the page passes.
inline constexpr auto kUpdaterCheck = shell_command<UpdateCheckAnswer>("plugin:updater|check");
inline constexpr auto kUpdaterDownloadAndInstall = shell_command<std::nullptr_t>(
    "plugin:updater|download_and_install", arg<std::uint32_t>("rid"),
    arg<EventChannel<DownloadEvent>, EventChannelCodec<DownloadEvent>>("onEvent"));

inline constexpr std::array<ShellCommandInfo, 2> kUpdaterCommands{
    {kUpdaterCheck.info(), kUpdaterDownloadAndInstall.info()}};

}  // namespace corv::app
