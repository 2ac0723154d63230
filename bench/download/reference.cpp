// The yardstick for the batch downloader: one thread, one libcurl multi
// handle, eight transfers, a freed slot refilled at once from the list.
// `bench_download_reference <mode> <list> <folder>` with the mode
//   discard  the bodies are dropped,
//   hash     each body's SHA-1 is computed and checked,
//   write    hashed and checked as well, and written to a temporary file
//            beside the destination that is renamed into place.
// The list is bench_download's. Prints the elapsed time and peak memory.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Downloads a tab-separated list of files on one thread, using a fixed set of slots that each
// carry one transfer at a time. main reads the whole list first, then start_next binds an entry to
// a slot and adds its easy handle to the multi handle. libcurl calls on_body from inside
// curl_multi_perform with the slot as user data. The main loop collects finished transfers, checks
// them and gives the freed slot its next entry.
enum class Mode { Discard, Hash, Write };

struct Entry {
    std::string url;
    std::filesystem::path path;
    std::string sha1;
};

// libcurl holds the address of each slot as write data and private pointer, so the vector of slots
// must not grow or move once the handles are set up.
struct Slot {
    CURL* easy = nullptr;
    const Entry* entry = nullptr;
    Mode mode = Mode::Discard;
    EVP_MD_CTX* md = nullptr;
    // -1 means no temporary file is open; on_body opens it when the first bytes of a body arrive.
    int fd = -1;
    std::string temp;
    bool failed = false;
};

// Returning 0 for a non-empty piece makes libcurl end the transfer with a write error, which main
// then counts as a failure.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* s = static_cast<Slot*>(userdata);
    const std::size_t len = size * count;
    if (s->mode == Mode::Discard) return len;
    EVP_DigestUpdate(s->md, data, len);
    if (s->mode == Mode::Write) {
        if (s->fd < 0) s->fd = ::open(s->temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (s->fd < 0) return 0;
        // write may take fewer bytes than asked: if 10000 of 16384 are taken, the next call offers
        // the remaining 6384.
        for (std::size_t done = 0; done < len;) {
            ssize_t n = ::write(s->fd, data + done, len - done);
            if (n < 0) return 0;
            done += static_cast<std::size_t>(n);
        }
    }
    return len;
}

// The high half of a byte comes first: 0xa3 gives digits 10 and 3, so "a3". The result is compared
// as text, so the list's SHA-1 must be lower case.
std::string hex(const unsigned char* b, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s discard|hash|write <list.tsv> <folder>\n", argv[0]);
        return 2;
    }
    std::string mode_name = argv[1];
    // Names other than the first two fall to Write here, and the next check turns away those that
    // are not "write".
    Mode mode = mode_name == "discard" ? Mode::Discard : mode_name == "hash" ? Mode::Hash : Mode::Write;
    if (mode == Mode::Write && mode_name != "write") {
        std::fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
    }
    std::filesystem::path root = std::filesystem::absolute(argv[3]);
    std::vector<Entry> entries;
    std::ifstream in(argv[2]);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string url, rel, sha1;
        std::getline(fields, url, '\t');
        std::getline(fields, rel, '\t');
        std::getline(fields, sha1, '\t');
        entries.push_back(Entry{url, root / rel, sha1});
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 16L);
    constexpr int kSlots = 8;
    std::vector<Slot> slots(kSlots);
    std::set<std::filesystem::path> folders;
    std::size_t next = 0, failures = 0;
    int running_slots = 0;

    auto start_next = [&](Slot& s) {
        if (next >= entries.size()) return false;
        // The pointer into entries stays good because the list is complete before the first
        // transfer starts.
        s.entry = &entries[next++];
        s.mode = mode;
        s.failed = false;
        if (mode != Mode::Discard) EVP_DigestInit_ex(s.md, EVP_sha1(), nullptr);
        if (mode == Mode::Write) {
            auto folder = s.entry->path.parent_path();
            // insert tells whether the folder is new, so a folder shared by many files is created
            // only once.
            if (folders.insert(folder).second) std::filesystem::create_directories(folder);
            s.temp = s.entry->path.string() + ".part";
        }
        curl_easy_setopt(s.easy, CURLOPT_URL, s.entry->url.c_str());
        curl_multi_add_handle(multi, s.easy);
        ++running_slots;
        return true;
    };

    for (auto& s : slots) {
        s.easy = curl_easy_init();
        s.md = EVP_MD_CTX_new();
        curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
        curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
        curl_easy_setopt(s.easy, CURLOPT_BUFFERSIZE, 128L * 1024);
    }

    auto begin = std::chrono::steady_clock::now();
    for (auto& s : slots) start_next(s);
    while (running_slots > 0) {
        int still = 0;
        curl_multi_perform(multi, &still);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Slot* s = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
            long code = 0;
            curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
            // An HTTP error such as 404 still ends with CURLE_OK, so the status is checked too.
            // Redirects are not followed and count as failures. msg is read here because it may
            // not be used after the handle is removed.
            bool ok = msg->data.result == CURLE_OK && code == 200;
            curl_multi_remove_handle(multi, s->easy);
            --running_slots;
            if (mode != Mode::Discard) {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned n = 0;
                EVP_DigestFinal_ex(s->md, digest, &n);
                ok = ok && hex(digest, n) == s->entry->sha1;
            }
            if (mode == Mode::Write) {
                // close stands first so that it runs even after a failed transfer, and its own
                // error also fails the file.
                if (s->fd >= 0) ok = ::close(s->fd) == 0 && ok;
                s->fd = -1;
                // Only a body that passed the checks above gets the final name; otherwise the
                // temporary file is removed.
                if (ok) ok = ::rename(s->temp.c_str(), s->entry->path.c_str()) == 0;
                if (!ok) ::unlink(s->temp.c_str());
            }
            if (!ok) {
                std::fprintf(stderr, "failed: %s\n", s->entry->url.c_str());
                ++failures;
            }
            start_next(*s);
        }
        // Sleeps until a socket is ready or a second has passed, but not after the last transfer,
        // which would add idle time to the result.
        if (running_slots > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (auto& s : slots) {
        curl_easy_cleanup(s.easy);
        EVP_MD_CTX_free(s.md);
    }
    curl_multi_cleanup(multi);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // A run with failures prints no figures, since it did not do the full work.
    if (failures > 0) return 1;
    std::printf("elapsed %.3f s, peak rss %ld KiB\n", elapsed, usage.ru_maxrss);
    return 0;
}
