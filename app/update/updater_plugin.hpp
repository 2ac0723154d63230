// The shell's updater commands, answered by the application (their keys,
// answers and channel messages are declared in update_payloads.hpp):
//
//   plugin:updater|check                  {} -> null, or the update descriptor
//   plugin:updater|download_and_install   {rid, onEvent: a channel} -> null once installed;
//       the channel carries the download's events: started, progress, finished
//
// A failure rejects the call with the error's text. The restart after an
// install is the shell's own `plugin:process|restart`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "app/shell/shell.hpp"
#include "app/update/update_payloads.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime/runtime.hpp"
#include "core/update/updater.hpp"

namespace corv::app {

// How many releases found by checks are kept for an install, newest first.
inline constexpr std::size_t kKeptReleases = 4;

// The updater's settings from the configured feed addresses and key, for the
// running program; a key that does not decode is the error.
Result<update::UpdaterSettings> updater_settings(std::span<const std::string_view> endpoints,
                                                 std::string_view pubkey);

class UpdaterPlugin : public std::enable_shared_from_this<UpdaterPlugin> {
public:
    // `client` gives the shared HTTP client, or nothing before the
    // application state exists; `names` how the temporaries beside the
    // program are named (for the launcher's data folder).
    UpdaterPlugin(Result<update::UpdaterSettings> settings, std::function<std::optional<HttpClient>()> client,
                  std::function<NamesFor()> names = {});

    // Takes the two commands above and answers them later from `runtime`;
    // false for any other call.
    bool handle(Call& call, Runtime& runtime);

private:
    Task<void> check(Call call);
    Task<void> download_and_install(Call call);

    const Result<update::UpdaterSettings> settings_;
    const std::function<std::optional<HttpClient>()> client_;
    const std::function<NamesFor()> names_;
    std::mutex mu_;  // guards the two below
    // The releases last handed to the page, by the resource id it was given:
    // the page checks every 15 minutes for as long as the launcher runs, and
    // only installs what a recent check offered.
    std::map<std::uint32_t, update::Release> releases_;
    std::uint32_t next_rid_ = 1;
};

}  // namespace corv::app
