// `install-version ID`: the shared files of one game version, installed as a
// game preparation installs them, with what the download batches did.
#include <memory>

#include "core/install/install.hpp"
#include "core/json/writer.hpp"
#include "core/launcher/launcher.hpp"
#include "tools/corv-cmd/tool.hpp"

namespace corv::tool {

Outcome install_version(ToolContext& ctx, Args args) {
    Launcher& launcher = ctx.state->launcher;
    Downloader network = launcher.install_token();
    auto tally = std::make_shared<DownloadTally>();
    network.tally = tally;
    auto profile = ctx.runtime.block_on(install::install_version(launcher.install_context(network), args[0], ctx.progress));
    if (!profile) return Outcome::failure(profile.error());
    json::Writer w;
    w.begin_object();
    w.key("version");
    w.string(args[0]);
    w.key("filesChecked");
    w.number(tally->files_checked.load());
    w.key("filesDownloaded");
    w.number(tally->files_downloaded.load());
    w.key("bytesDownloaded");
    w.number(tally->bytes_downloaded.load());
    w.end_object();
    return Outcome::success(w.take());
}

}  // namespace corv::tool
