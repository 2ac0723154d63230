// One mods sync of one mode, as an install runs it:
// `bench_mods <data> <modrinth base> <fabric meta base> <pack project> <mode> <minecraft>`.
// Addresses may be plain http to a loopback address. Prints the elapsed time
// of the sync, the number of files of the new lock and the process's peak
// resident memory.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <sys/resource.h>

#include "core/mods/modrinth/client.hpp"
#include "core/mods/sync.hpp"
#include "core/runtime/runtime.hpp"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <data> <modrinth base> <fabric meta base> <pack project> <mode> <minecraft>\n",
                     argv[0]);
        return 2;
    }
    corv::Runtime rt;
    auto downloader = corv::http_client();
    if (!downloader) {
        std::fprintf(stderr, "%s\n", downloader.error().message().c_str());
        return 1;
    }
    corv::mods::ModsContext context{argv[2],
                                    argv[3],
                                    *downloader,
                                    std::make_shared<corv::AsyncSemaphore>(corv::modrinth::kModrinthPermits),
                                    std::filesystem::absolute(argv[1]),
                                    corv::UrlPolicy{true},
                                    argv[4]};
    corv::modes::GameMode mode;
    mode.id = argv[5];
    mode.minecraft = argv[6];
    auto start = std::chrono::steady_clock::now();
    auto result = rt.block_on(corv::mods::sync_mods(std::move(context), std::move(mode), corv::ProgressSink()));
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    if (!result) {
        std::fprintf(stderr, "sync failed: %s\n", result.error().message().c_str());
        return 1;
    }
    std::printf("elapsed %.3f s, files %llu, peak rss %ld KiB\n", elapsed,
                static_cast<unsigned long long>(result->file_count), usage.ru_maxrss);
    return 0;
}
