#include "core/mods/player_resolution.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/log.hpp"
#include "core/mods/reconcile.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/limited.hpp"
#include "core/runtime/watch.hpp"

namespace corv::mods {
namespace {

constexpr std::string_view kTarget = "corv_core::mods";
// Look-ups started and not yet taken; the Modrinth limiter bounds the
// requests actually in flight below that.
constexpr std::size_t kLookAhead = 6;

bool is_network_error(const CoreError& e) {
    return e.is(CoreError::Kind::Network) || e.is(CoreError::Kind::HttpStatus) || e.is(CoreError::Kind::Unreachable);
}

// Adds one mod's outcome to the entries; an error ends the step.
Status take_outcome(const PlayerMod& mod, PlayerModResolution outcome, const std::optional<ModsLock>& previous,
                    const std::filesystem::path& instance, PlayerEntries& out) {
    if (auto* resolved = std::get_if<Resolved>(&outcome)) {
        out.files.push_back(std::move(resolved->entry));
        return {};
    }
    std::optional<LockFile> candidate;
    if (previous) candidate = replay_locked_player_file(previous->files, mod, instance);

    if (std::holds_alternative<VersionGone>(outcome)) {
        if (candidate) {
            log::warn(kTarget, "pinned version is gone, keeping the last file", {{"project", mod.project}});
            candidate->stale = true;
            out.files.push_back(std::move(*candidate));
        } else {
            log::warn(kTarget, "pinned version is gone and nothing is installed", {{"project", mod.project}});
            out.unresolved.push_back(mod.project);
        }
        return {};
    }
    auto& error = std::get<Failed>(outcome).error;
    if (!is_network_error(error) || !candidate) return std::move(error);
    log::warn(kTarget, "Modrinth unreachable, replaying the lock",
              {{"project", mod.project}, {"error", error.message()}});
    // The kept file is the wanted one only when the lock recorded the same version.
    candidate->stale = candidate->version != mod.version;
    out.files.push_back(std::move(*candidate));
    return {};
}

struct Lookups {
    explicit Lookups(modrinth::ModrinthClient c) : client(std::move(c)) {}
    modrinth::ModrinthClient client;
    std::string minecraft;
    std::vector<PlayerMod> mods;
    std::optional<ModsLock> previous;
    std::filesystem::path instance;
    CancellationToken stop;
    Watch<std::size_t> taken{0};  // outcomes handled so far, in order
    PlayerEntries out;
    std::optional<CoreError> error;
};

// One mod: its look-up, then, in its turn, its outcome. It holds its place
// in the look-ahead until its outcome is taken, so an early answer still
// counts among the six.
Task<void> look_up_and_take(std::shared_ptr<Lookups> sh, std::size_t i) {
    auto outcome = co_await race_cancel(sh->stop, resolve_player_mod(sh->client, sh->mods[i], sh->minecraft));
    auto rx = sh->taken.subscribe();
    while (rx.borrow() < i) co_await rx.changed();
    if (outcome && !sh->error) {
        auto taken = take_outcome(sh->mods[i], std::move(*outcome), sh->previous, sh->instance, sh->out);
        if (!taken) {
            sh->error = std::move(taken).error();
            sh->stop.cancel();
        }
    }
    sh->taken.send(i + 1);
}

}  // namespace

Task<PlayerModResolution> resolve_player_mod(modrinth::ModrinthClient client, PlayerMod mod, std::string minecraft) {
    auto versions = co_await modrinth::project_versions(std::move(client), mod.project, minecraft, "fabric");
    if (!versions) co_return Failed{std::move(versions).error()};
    auto version = std::find_if(versions->begin(), versions->end(),
                                [&](const modrinth::ProjectVersion& v) { return v.id == mod.version; });
    if (version == versions->end()) co_return VersionGone{};
    auto file = modrinth::primary_file(*version);
    if (!file) co_return Failed{std::move(file).error()};
    auto path = player_mod_entry(file->filename, mod.enabled ? ".jar" : ".jar.disabled");
    if (!path) co_return Failed{std::move(path).error()};
    co_return Resolved{LockFile{std::move(*path), file->hashes.sha1, file->size, file->url, FileOrigin::Player,
                                mod.project, mod.version, false}};
}

Task<Result<PlayerEntries>> resolve_player_mods(modrinth::ModrinthClient client, std::string minecraft,
                                                std::vector<PlayerMod> mods, std::set<std::string> pack_projects,
                                                std::optional<ModsLock> previous, std::filesystem::path instance) {
    auto sh = std::make_shared<Lookups>(std::move(client));
    sh->minecraft = std::move(minecraft);
    sh->previous = std::move(previous);
    sh->instance = std::move(instance);
    for (auto& mod : mods) {
        if (pack_projects.contains(mod.project)) {
            // Still listed in `mods.json`: it comes back if the pack stops shipping it.
            log::info(kTarget, "player mod is now shipped by the pack", {{"project", mod.project}});
            continue;
        }
        sh->mods.push_back(std::move(mod));
    }
    auto body = [sh](std::size_t i) { return look_up_and_take(sh, i); };
    co_await run_limited(sh->mods.size(), kLookAhead, sh->stop, std::move(body));
    if (sh->error) co_return std::move(*sh->error);
    co_return std::move(sh->out);
}

std::vector<std::string> pack_mod_file_names(const std::vector<LockFile>& files) {
    std::vector<std::string> names;
    for (const auto& f : files) {
        if (f.origin != FileOrigin::Pack || !f.path.starts_with("mods/")) continue;
        std::string_view name = f.path;
        while (name.starts_with("mods/")) name.remove_prefix(5);
        names.emplace_back(name);
    }
    return names;
}

}  // namespace corv::mods
