#include "core/net/temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <openssl/rand.h>

#include "core/net/download.hpp"
#include "core/net/hash.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".part";
constexpr std::size_t kHexDigits = 32;

// Temporaries this process is creating and has not locked yet: another
// batch of this process must not take one of them for a file left behind.
std::mutex g_creating_mu;
std::unordered_set<std::string> g_creating;

bool being_created(const std::string& path) {
    std::lock_guard l(g_creating_mu);
    return g_creating.contains(path);
}

std::string random_hex_uuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        thread_local std::mt19937_64 gen{std::random_device{}()};
        for (auto& x : b) x = static_cast<unsigned char>(gen());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return to_hex(b, sizeof b);
}

struct Dir {
    DIR* d;
    ~Dir() { ::closedir(d); }
};

// Removes the temporary `name` of the folder `dir` unless a process holds
// it. The lock is kept until the name is gone, so no writer can take it in
// between.
void remove_if_abandoned(int dir, const std::string& folder, const char* name) {
    if (being_created(folder + "/" + name)) return;
    int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir, name, 0);
    ::close(fd);
}

}  // namespace

fs::path temporary_path_for(const fs::path& destination) {
    auto name = destination.filename().string() + "." + random_hex_uuid() + std::string(kSuffix);
    return destination.parent_path() / name;
}

bool is_temporary_of(std::string_view name, std::string_view destination_name) {
    if (destination_name.empty() || name.size() != destination_name.size() + 1 + kHexDigits + kSuffix.size())
        return false;
    if (!name.starts_with(destination_name) || !name.ends_with(kSuffix) || name[destination_name.size()] != '.')
        return false;
    for (char c : name.substr(destination_name.size() + 1, kHexDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<int> create_temporary(const fs::path& path) {
    {
        std::lock_guard l(g_creating_mu);
        g_creating.insert(path.native());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = errno;
    // A fresh name: nobody else holds it.
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
    {
        std::lock_guard l(g_creating_mu);
        g_creating.erase(path.native());
    }
    if (fd < 0) return io_error_at_errno(path, err);
    return fd;
}

void remove_stale_temporaries(std::span<const DownloadJob> jobs) {
    // Destination names by folder: each folder is listed once.
    std::unordered_map<std::string, std::unordered_set<std::string>> names;
    for (const auto& job : jobs) {
        auto folder = job.path.parent_path();
        names[folder.empty() ? std::string(".") : folder.native()].insert(job.path.filename().native());
    }
    const std::size_t extra = 1 + kHexDigits + kSuffix.size();
    for (const auto& [folder, wanted] : names) {
        DIR* d = ::opendir(folder.c_str());
        if (!d) continue;
        Dir guard{d};
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name.size() <= extra || !name.ends_with(kSuffix)) continue;
            std::string destination(name.substr(0, name.size() - extra));
            if (!wanted.contains(destination) || !is_temporary_of(name, destination)) continue;
            remove_if_abandoned(::dirfd(d), folder, e->d_name);
        }
    }
}

}  // namespace corv
