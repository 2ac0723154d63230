// The console feed under a burst: a process prints 100,000 lines at once and
// they travel the whole way a game's output does (pipe, line reader, event
// handler, batching forwarder, shell event). Targets: every batch leaves
// within 100 ms of the first of its lines reaching the handler, and the
// resident memory grows by less than 20 MiB. Exits 1 when one is missed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/events.hpp"
#include "app/headless/headless_shell.hpp"
#include "app/logs/game_session.hpp"
#include "app/state/app.hpp"
#include "core/launch/process.hpp"
#include "core/runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kLines = 100000;

// A /proc/self/status field in KiB.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == field) {
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

struct Batch {
    Clock::time_point at;
    std::size_t lines;
};

class CountingShell final : public corv::app::HeadlessShell {
public:
    ~CountingShell() override { stop(); }
    corv::Result<void, std::string> send_event(std::string_view event, std::string payload,
                                               corv::app::EventTarget) override {
        if (event != corv::app::events::GameLog::name) return {};
        std::size_t n = 0;
        for (std::size_t at = 0; (at = payload.find("{\"stream\"", at)) != std::string::npos; ++at) ++n;
        std::lock_guard lock(mutex);
        batches.push_back({Clock::now(), n});
        total += n;
        return {};
    }
    std::mutex mutex;
    std::vector<Batch> batches;
    std::size_t total = 0;
};

}  // namespace

int main() {
    using namespace std::chrono_literals;
    // Destroyed upwards: the application first; then the shell's main thread
    // stops, whose work resumes tasks on the runtime; then the runtime; the
    // shell its tasks post to goes last.
    CountingShell shell;
    corv::Runtime runtime;
    struct StopShellFirst {
        CountingShell& shell;
        ~StopShellFirst() { shell.stop(); }
    } stop_shell_first{shell};
    auto app = std::make_shared<corv::app::App>(shell, runtime, corv::app::DesktopEnv{});
    std::vector<Clock::time_point> arrived(kLines + 16);
    shell.batches.reserve(kLines);
    std::atomic<std::size_t> seen{0};
    std::promise<void> exited;

    const long rss_before = status_kib("VmRSS:");
    auto handler = corv::app::new_game_log_forwarder(app, "bench", nullptr, false);
    corv::GameEventSink sink = [&](const corv::GameEvent& e) {
        if (e.kind == corv::GameEvent::Kind::Exited) {
            exited.set_value();
            return;
        }
        std::size_t i = seen.fetch_add(1);
        if (i < arrived.size()) arrived[i] = Clock::now();
        handler(e);
    };
    corv::launch::LaunchCommand command{"/usr/bin/seq", {"-f", "game line %.0f of the burst", "1", std::to_string(kLines)}, "/", {}};
    const auto began = Clock::now();
    auto started = corv::start_game(command, sink);
    if (!started) {
        std::fprintf(stderr, "cannot start the burst: %s\n", started.error().message().c_str());
        return 2;
    }
    started->game->open_gate();
    runtime.spawn(std::move(started->watcher), "burst watcher");
    exited.get_future().wait();
    handler = nullptr;
    sink = nullptr;
    while (true) {
        {
            std::lock_guard lock(shell.mutex);
            if (shell.total >= kLines) break;
        }
        if (Clock::now() - began > 60s) break;
        std::this_thread::sleep_for(1ms);
    }
    const auto ended = Clock::now();
    const long rss_peak = status_kib("VmHWM:");

    std::lock_guard lock(shell.mutex);
    std::size_t first = 0;
    auto worst = Clock::duration::zero();
    for (const auto& b : shell.batches) {
        if (first < arrived.size()) worst = std::max(worst, b.at - arrived[first]);
        first += b.lines;
    }
    const double worst_ms = std::chrono::duration<double, std::milli>(worst).count();
    const double total_ms = std::chrono::duration<double, std::milli>(ended - began).count();
    const double growth_mib = static_cast<double>(rss_peak - rss_before) / 1024.0;
    std::printf("lines delivered: %zu of %zu in %zu batches, %.0f ms from start to last batch\n", shell.total, kLines,
                shell.batches.size(), total_ms);
    std::printf("worst batch delay after its first line: %.1f ms (target < 100 ms)\n", worst_ms);
    std::printf("resident memory growth: %.1f MiB (target < 20 MiB)\n", growth_mib);
    const bool ok = shell.total == kLines && worst_ms < 100.0 && growth_mib < 20.0;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
