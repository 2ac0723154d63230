// Progress of long install work, as the front-end's progress payload carries
// it, and the sink that long operations report it to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace corv {

// The step of a preparation.
enum class InstallStage { ResolvingVersion, Java, Loader, Client, Libraries, Assets, Mods, Launching };

struct ProgressEvent {
    enum class Kind { Stage, Files, Finished };
    Kind kind = Kind::Finished;
    InstallStage stage = InstallStage::ResolvingVersion;  // Stage only
    // Files only: the counts of the current download batch.
    std::uint64_t done_files = 0;
    std::uint64_t total_files = 0;
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;

    static ProgressEvent of_stage(InstallStage s) {
        ProgressEvent e;
        e.kind = Kind::Stage;
        e.stage = s;
        return e;
    }
    static ProgressEvent files(std::uint64_t done_files, std::uint64_t total_files, std::uint64_t done_bytes,
                               std::uint64_t total_bytes) {
        ProgressEvent e;
        e.kind = Kind::Files;
        e.done_files = done_files;
        e.total_files = total_files;
        e.done_bytes = done_bytes;
        e.total_bytes = total_bytes;
        return e;
    }
    static ProgressEvent finished() { return ProgressEvent{}; }
};

// A shared receiver of progress reports; copies share one callback. A report
// is a plain call that cannot fail. The default sink drops reports.
class ProgressSink {
public:
    ProgressSink() = default;
    explicit ProgressSink(std::function<void(const ProgressEvent&)> fn)
        : fn_(std::make_shared<const std::function<void(const ProgressEvent&)>>(std::move(fn))) {}
    void report(const ProgressEvent& e) const {
        if (fn_ && *fn_) (*fn_)(e);
    }

private:
    std::shared_ptr<const std::function<void(const ProgressEvent&)>> fn_;
};

}  // namespace corv
