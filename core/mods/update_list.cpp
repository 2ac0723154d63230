#include "core/mods/update_list.hpp"

#include <array>
#include <set>
#include <utility>

#include "core/fs/blocking.hpp"
#include "core/install/loader.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/mods/player_resolution.hpp"
#include "core/paths.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/limited.hpp"

namespace corv::mods {
namespace fs = std::filesystem;

namespace {

Task<Result<NewFiles>> list_new_files(const ModsContext& ctx, const modes::GameMode& mode, const PackIndex& index,
                                      const std::optional<ModsLock>& previous, const fs::path& instance) {
    NewFiles out;
    std::set<std::string> pack_projects;
    for (const auto& file : client_pack_files(index.files)) {
        auto entry = pack_file_entry(file, ctx.urls);
        if (!entry) co_return std::move(entry).error();
        if (entry->project) pack_projects.insert(*entry->project);
        out.pack_sha512.emplace(entry->path, file.hashes.sha512);
        out.entries.push_back(std::move(*entry));
    }
    if (mode.clientMod) {
        auto entry = client_mod_entry(*mode.clientMod);
        if (!entry) co_return std::move(entry).error();
        out.entries.push_back(std::move(*entry));
    }
    auto mods = co_await run_blocking_fs([&] { return read_player_mods(player_mods_path(ctx.data_root, mode.id)); });
    if (!mods) co_return std::move(mods).error();
    modrinth::ModrinthClient client{ctx.modrinth_base, ctx.network, ctx.modrinth_limiter};
    auto players = co_await resolve_player_mods(std::move(client), mode.minecraft, std::move(mods->mods),
                                                std::move(pack_projects), previous, instance);
    if (!players) co_return std::move(players).error();
    for (auto& f : players->files) out.entries.push_back(std::move(f));
    // Modrinth's and the network's addresses are held to the rule of every
    // other download (the pack's files were checked against their own).
    for (const auto& entry : out.entries)
        if (entry.origin != FileOrigin::Pack && entry.url) CORV_CO_TRY(check_document_url(ctx.urls, *entry.url));
    out.unresolved = std::move(players->unresolved);
    co_return out;
}

// Each branch owns this state, since a sync torn down early returns before
// they end.
struct LoaderBesideListing {
    ModsContext ctx;
    modes::GameMode mode;
    std::string loader;
    ProgressSink progress;
    std::shared_ptr<const PackIndex> index;
    std::optional<ModsLock> previous;
    fs::path instance;
    CancellationToken stop_listing;
    Result<Fetched> installed = Fetched{};
    std::optional<Result<Listed>> listed;
};

Task<Result<Listed>> list_and_hash(std::shared_ptr<LoaderBesideListing> s) {
    auto files = co_await list_new_files(s->ctx, s->mode, *s->index, s->previous, s->instance);
    if (!files) co_return std::move(files).error();
    auto present = co_await run_blocking_fs([&] {
        return hash_present_files(s->instance, files->entries,
                                  s->previous ? s->previous->files : std::vector<LockFile>{});
    });
    if (!present) co_return std::move(present).error();
    co_return Listed{std::move(*files), std::move(*present)};
}

// The first step: the pinned loader installed. Its failure stops the listing.
Task<void> install_pinned_loader(std::shared_ptr<LoaderBesideListing> s) {
    s->installed = co_await install::install_loader(s->ctx.network, s->ctx.fabric_meta_base, s->ctx.data_root,
                                                    s->ctx.urls, s->mode.minecraft, s->loader, s->progress);
    if (!s->installed) s->stop_listing.cancel();
}

// The second step: the new files listed and what lies at their paths hashed,
// until the first step stops it.
Task<void> list_new_files(std::shared_ptr<LoaderBesideListing> s) {
    s->listed = co_await race(s->stop_listing, list_and_hash(s));
}

}  // namespace

Task<Result<Listed>> install_loader_beside_listing(ModsContext ctx, modes::GameMode mode, std::string loader,
                                                   ProgressSink progress, std::shared_ptr<const PackIndex> index,
                                                   std::optional<ModsLock> previous, fs::path instance) {
    auto both = std::make_shared<LoaderBesideListing>(LoaderBesideListing{
        std::move(ctx), std::move(mode), std::move(loader), std::move(progress), std::move(index),
        std::move(previous), std::move(instance)});
    // Both steps at once, started in their order. Named first: GCC 12
    // destroys the captures of a lambda written inside the co_await
    // expression twice (see core/runtime/task.hpp).
    using Step = Task<void> (*)(std::shared_ptr<LoaderBesideListing>);
    static constexpr std::array<Step, 2> steps{install_pinned_loader, list_new_files};
    auto step = [both](std::size_t i) { return steps[i](both); };
    co_await run_limited(steps.size(), steps.size(), CancellationToken{}, std::move(step));
    if (!both->installed) co_return std::move(both->installed).error();
    // The loader's stages are over: the sync is at its mods again.
    both->progress.report(ProgressEvent::of_stage(InstallStage::Mods));
    if (!both->listed) co_return CoreError::cancelled();
    if (*both->listed) (*both->listed)->loader = std::move(*both->installed);
    co_return std::move(*both->listed);
}

}  // namespace corv::mods
