// `check-update FEED_URL`: the update check of the main window, against one
// feed address (https, or plain http to a loopback address, as the tool's
// other addresses may be). Answers the release offered, {"version", "url"},
// or null when the feed offers nothing newer than this build.
#include "core/json/writer.hpp"
#include "core/launcher/launcher.hpp"
#include "core/update/updater.hpp"
#include "core/version.hpp"
#include "tools/corv-cmd/tool.hpp"

namespace corv::tool {

Outcome check_update(ToolContext& ctx, Args args) {
    update::UpdaterSettings settings;
    settings.endpoints = {args[0]};
    settings.current = update::parse_semver(kLauncherVersion).value();
    settings.policy.loopback_http = true;
    auto found = ctx.runtime.block_on(update::check_for_update(ctx.state->launcher.http.client, std::move(settings)));
    if (!found) return Outcome::failure(found.error());
    if (!*found) return Outcome::success("null");
    json::Writer w;
    w.begin_object();
    w.key("version");
    w.string((*found)->version);
    w.key("url");
    w.string((*found)->url);
    w.end_object();
    return Outcome::success(w.take());
}

}  // namespace corv::tool
