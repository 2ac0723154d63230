// `sync-mods MODE`: the mods sync of one mode as an install runs it, under
// the mode's instance lock.
#include "core/json/writer.hpp"
#include "core/launcher/launcher.hpp"
#include "core/mods/sync.hpp"
#include "core/runtime/async_mutex.hpp"
#include "tools/corv-cmd/tool.hpp"

namespace corv::tool {

namespace {

Task<Result<mods::SyncOutcome>> locked_sync(std::shared_ptr<Launcher> launcher, modes::GameMode mode,
                                            ProgressSink progress) {
    auto lock = launcher->instance_lock(mode.id);
    auto held = co_await lock->lock();
    auto context = launcher->mods_context(launcher->install_token());
    co_return co_await mods::sync_mods(std::move(context), std::move(mode), std::move(progress));
}

}  // namespace

Outcome sync_mods(ToolContext& ctx, Args args) {
    auto mode = ctx.state->find_mode(args[0]);
    if (!mode) return Outcome::failure("unknown_mode", "unknown mode " + args[0]);
    auto synced = ctx.runtime.block_on(locked_sync(ctx.state->launcher, *mode, ctx.progress));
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
