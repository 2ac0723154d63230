/*
 * Answers the page's two updater commands with coroutines spawned on the runtime. A check stores
 * the release it finds under a new resource id and sends that id to the page; an install brings
 * the id back, looks the release up and downloads it, reporting progress on the page's channel.
 * The two share the release map, guarded by `mu_`, which is not held across an await.
 */
#include "app/update/updater_plugin.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/update/restart.hpp"
#include "core/version.hpp"

namespace corv::app {

namespace {

constexpr std::string_view kLog = "corv_launcher_lib::updater";

// Progress is sent in steps of at least this much: a package arrives in
// thousands of small pieces, and each message is a script run in the page.
constexpr std::uint64_t kProgressStep = 256 * 1024;

// The text goes through the JSON writer so that quotes or line breaks in an error message still
// form a valid JSON string.
void reject(const Call& call, std::string_view text) {
    json::Writer w;
    w.string(text);
    call.reply(false, w.take());
}

UpdateDescriptor descriptor_of(std::uint32_t rid, const update::SemVer& current, const update::Release& release) {
    return UpdateDescriptor{rid, current.text(), release.version, release.pub_date, release.notes, release.raw};
}

// The channel's message for a core event; `chunk` is the progress gathered
// since the last message.
DownloadEvent channel_message(const update::DownloadEvent& e, std::uint64_t chunk) {
    switch (e.kind) {
        case update::DownloadEvent::Kind::Started: return DownloadStartedEvent{DownloadStarted{e.content_length}};
        case update::DownloadEvent::Kind::Progress: return DownloadProgressEvent{DownloadProgress{chunk}};
        case update::DownloadEvent::Kind::Finished: break;
    }
    return DownloadFinishedEvent{};
}

}  // namespace

// The key and the version are checked before any field is filled, so a failure yields no partial
// settings. `names` is left for each install to fill in.
Result<update::UpdaterSettings> updater_settings(std::span<const std::string_view> endpoints,
                                                 std::string_view pubkey) {
    auto key = update::decode_public_key(pubkey);
    if (!key) return std::move(key).error();
    auto current = update::parse_semver(kLauncherVersion);
    if (!current) return CoreError::invalid_data(fmt::format("the launcher's version {} is not semantic", kLauncherVersion));
    update::UpdaterSettings settings;
    settings.endpoints.assign(endpoints.begin(), endpoints.end());
    settings.key = *key;
    settings.current = std::move(*current);
    settings.program = update::program_path();
    return settings;
}

UpdaterPlugin::UpdaterPlugin(Result<update::UpdaterSettings> settings, std::function<std::optional<HttpClient>()> client,
                             std::function<NamesFor()> names)
    : settings_(std::move(settings)), client_(std::move(client)), names_(std::move(names)) {}

// True means the command belongs here, even when it is rejected. The settings are checked before
// spawning because both coroutines dereference them without a check of their own.
bool UpdaterPlugin::handle(Call& call, Runtime& runtime) {
    if (call.command != kUpdaterCheck.name && call.command != kUpdaterDownloadAndInstall.name) return false;
    if (!settings_) {
        reject(call, settings_.error().message());
        return true;
    }
    auto self = shared_from_this();
    if (call.command == kUpdaterCheck.name)
        runtime.spawn(self->check(call), "updater check");
    else
        runtime.spawn(self->download_and_install(call), "updater install");
    return true;
}

// `call` is taken by value, since the coroutine can outlast the reference that `handle` was given.
Task<void> UpdaterPlugin::check(Call call) {
    auto client = client_();
    if (!client) {
        reject(call, "the launcher is not ready");
        co_return;
    }
    auto found = co_await update::check_for_update(*client, *settings_);
    if (!found) {
        reject(call, found.error().message());
        co_return;
    }
    // Nothing newer is a successful answer of null, not a rejection.
    if (!*found) {
        call.reply(true, kUpdaterCheck.answer(UpdateCheckAnswer()));
        co_return;
    }
    std::uint32_t rid = 0;
    {
        std::lock_guard lock(mu_);
        rid = next_rid_++;
        // Kept so that the install uses the very release the check found. Once the limit drops an
        // entry, its id is rejected at install.
        releases_[rid] = **found;
        while (releases_.size() > kKeptReleases) releases_.erase(releases_.begin());
    }
    call.reply(true, kUpdaterCheck.answer(descriptor_of(rid, settings_->current, **found)));
}

Task<void> UpdaterPlugin::download_and_install(Call call) {
    auto args = kUpdaterDownloadAndInstall.read(call.args);
    if (!args) {
        reject(call, args.error().text);
        co_return;
    }
    if (!call.send) {
        reject(call, fmt::format("{} needs an event channel", kUpdaterDownloadAndInstall.name));
        co_return;
    }
    auto [rid, channel] = *args;
    // Copied out under the lock, so a later check that drops the entry cannot affect a running
    // download.
    std::optional<update::Release> release;
    {
        std::lock_guard lock(mu_);
        if (auto it = releases_.find(rid); it != releases_.end()) release = it->second;
    }
    auto client = client_();
    if (!release || !client) {
        reject(call, release ? "the launcher is not ready" : "no update with this resource id");
        co_return;
    }

    // Called on the transfer thread, one call at a time.
    auto pending = std::make_shared<std::uint64_t>(0);
    auto send = call.send;
    // The counter is shared, so copies of this callback add to the same sum.
    update::DownloadEvents events = [send, channel = channel, pending](const update::DownloadEvent& e) {
        if (e.kind == update::DownloadEvent::Kind::Progress) {
            *pending += e.chunk_length;
            // With pieces of 100 KiB, the first two stop here at 100 and 200 KiB; the third brings
            // 300 KiB, past the 256 KiB step, and one message reports all 300.
            if (*pending < kProgressStep) return;
        } else if (e.kind == update::DownloadEvent::Kind::Finished && *pending > 0) {
            // The remainder below a full step goes out before the finish message, so the reported
            // chunks add up to all the bytes counted.
            channel.send(send, channel_message({update::DownloadEvent::Kind::Progress}, *pending));
        }
        channel.send(send, channel_message(e, std::exchange(*pending, 0)));
    };
    log::info(kLog, "installing update", {{"version", release->version}});
    // A copy, so the names fetched for this install do not alter the settings that other commands
    // read.
    update::UpdaterSettings settings = *settings_;
    if (names_) settings.names = names_();
    auto installed = co_await update::download_and_install(*client, std::move(settings), *release, std::move(events));
    if (!installed) {
        log::warn(kLog, "update failed", {{"version", release->version}, {"error", installed.error().message()}});
        reject(call, installed.error().message());
        co_return;
    }
    call.reply(true, kUpdaterDownloadAndInstall.answer(nullptr));
}

}  // namespace corv::app
