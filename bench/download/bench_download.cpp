// Fetches a list of files with the launcher's batch downloader, as an install
// would: `bench_download <list> <folder>`. The list has one file per line:
// URL, relative path, SHA-1 and size, and optionally a SHA-512 checked as
// well (as a modpack's files are), separated by tabs. Prints the elapsed
// time of the batch, the mean number of transfers in flight over it (time-
// weighted) and the process's peak resident memory. Each file is of the
// kind its folder says, and held to that kind's cap.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "core/net/batch.hpp"
#include "core/runtime/runtime.hpp"

namespace {

corv::DownloadKind kind_of(const std::string& rel) {
    if (rel.starts_with("versions/")) return corv::DownloadKind::ClientJar;
    if (rel.starts_with("libraries/")) return corv::DownloadKind::Library;
    if (rel.starts_with("assets/")) return corv::DownloadKind::Asset;
    if (rel.starts_with("java/")) return corv::DownloadKind::JavaFile;
    if (rel.starts_with("mods/")) return corv::DownloadKind::PackFile;
    return corv::DownloadKind::Document;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <list.tsv> <folder>\n", argv[0]);
        return 2;
    }
    std::filesystem::path root = std::filesystem::absolute(argv[2]);
    std::vector<corv::DownloadJob> jobs;
    std::ifstream in(argv[1]);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string url, rel, sha1, size;
        std::getline(fields, url, '\t');
        std::getline(fields, rel, '\t');
        std::getline(fields, sha1, '\t');
        std::getline(fields, size, '\t');
        std::string sha512;
        std::getline(fields, sha512, '\t');
        jobs.push_back(corv::DownloadJob{url, root / rel, sha1, std::stoull(size), root, kind_of(rel)});
        if (!sha512.empty()) jobs.back().sha512 = std::move(sha512);
    }

    corv::Runtime rt;
    auto downloader = corv::http_client();
    if (!downloader) {
        std::fprintf(stderr, "%s\n", downloader.error().message().c_str());
        return 1;
    }
    auto busy_before = downloader->client.transfer_time();
    auto start = std::chrono::steady_clock::now();
    auto result = rt.block_on(corv::download_all(*downloader, std::move(jobs), corv::ProgressSink()));
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto busy = std::chrono::duration<double>(downloader->client.transfer_time() - busy_before).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    if (!result.ok()) {
        std::fprintf(stderr, "download failed: %s\n", result.error().message().c_str());
        return 1;
    }
    std::printf("elapsed %.3f s, peak rss %ld KiB, in flight %.2f\n", elapsed, usage.ru_maxrss, busy / elapsed);
    return 0;
}
