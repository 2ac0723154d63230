// `install-java COMPONENT`: the runtime install as a game install runs it.
#include "core/java/runtime.hpp"
#include "core/json/writer.hpp"
#include "core/launcher/launcher.hpp"
#include "tools/corv-cmd/tool.hpp"

namespace corv::tool {

Outcome install_java(ToolContext& ctx, Args args) {
    Launcher& launcher = ctx.state->launcher;
    ctx.progress.report(ProgressEvent::of_stage(InstallStage::Java));
    java::JavaInstall install{args[0],
                              launcher.data_root,
                              launcher.platform,
                              launcher.game.java_runtime_index,
                              launcher.install_token(),
                              ctx.progress,
                              launcher.document_urls};
    // Old builds go as a game install's do, once no game runs.
    install.game_runs = launcher.install_context(launcher.http).game_runs;
    auto executable = ctx.runtime.block_on(java::ensure_java_runtime(std::move(install)));
    if (!executable) return Outcome::failure(executable.error());
    json::Writer w;
    w.begin_object();
    w.key("component");
    w.string(args[0]);
    w.key("executable");
    w.string(path_text(*executable));
    w.end_object();
    return Outcome::success(w.take());
}

}  // namespace corv::tool
