// `sync-mods MODE`: the mods sync of one mode as an install runs it, holding
// the game slot and the mode's instance lock.
#include "app/commands/checks.hpp"
#include "app/state/job_guard.hpp"
#include "core/json/writer.hpp"
#include "core/launcher/launcher.hpp"
#include "core/mods/sync.hpp"
#include "tools/corv-cmd/tool.hpp"

namespace corv::tool {

namespace {

Task<app::Answer<mods::SyncOutcome>> locked_sync(Launcher& launcher, app::JobGuard claim,
                                                 modes::GameMode mode, ProgressSink progress) {
    // A job that holds the slot waits its turn for the mode; another
    // launcher process holding it past the wait, or running its game, refuses it.
    if (auto held = co_await claim.lock_mode(); !held) co_return app::refusal_error(held.error());
    auto context = launcher.mods_context(launcher.install_token());
    co_return co_await mods::sync_mods(std::move(context), std::move(mode), std::move(progress));
}

}  // namespace

Outcome sync_mods(ToolContext& ctx, Args args) {
    auto mode = ctx.state->find_mode(args[0]);
    if (!mode) return Outcome::failure("unknown_mode", "unknown mode " + args[0]);
    auto claim = app::JobGuard::begin(ctx.state, app::JobKind::Install, mode->id);
    if (!claim) {
        return Outcome::failure(app::refusal_error(claim.error()));
    }
    auto synced = ctx.runtime.block_on(locked_sync(ctx.state->launcher, std::move(*claim), *mode, ctx.progress));
    if (!synced) return Outcome::failure(synced.error());
    json::Writer w;
    w.begin_object();
    w.key("loaderVersion");
    w.string(synced->loader_version);
    w.key("packName");
    w.string(synced->pack_name);
    w.key("packVersion");
    w.string(synced->locked_pack.versionNumber);
    w.key("fileCount");
    w.number(synced->file_count);
    w.end_object();
    return Outcome::success(w.take());
}

}  // namespace corv::tool
