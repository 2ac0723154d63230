/*
 * Reads memory, disk and process facts from Linux's /proc and from system calls, and derives the
 * memory limits from them. Where a fact comes from a text, a `_from` function does the parsing or
 * arithmetic on its argument alone, and a thin wrapper feeds it the live value. A fact that cannot
 * be read comes back as an empty optional, which `memory_budget_from` turns into a fallback
 * budget.
 */
#include "core/system/system.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace corv {
namespace {

// Reads until the stream ends instead of asking for the size first, since files under /proc report
// a size of 0.
std::optional<std::string> slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// Unsigned decimal with an optional leading '+', nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view w) {
    if (!w.empty() && w[0] == '+') w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    // `from_chars` stops at the first character that is no digit, so "12kB" parses as 12 with `p`
    // short of the end and is refused here; a number too large for 64 bits sets `ec`.
    if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
    return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The next whitespace-separated word of `s` from `pos`.
std::optional<std::string_view> next_word(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    if (pos >= s.size()) return std::nullopt;
    std::size_t start = pos;
    while (pos < s.size() && !is_space(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

}  // namespace

std::optional<std::uint64_t> total_memory_bytes_from(std::string_view text) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("MemTotal:")) continue;
        // The first word is the label, the second the number in KiB: "MemTotal: 2048 kB" gives
        // 2048 * 1024 = 2097152 bytes.
        std::size_t pos = 0;
        if (!next_word(line, pos)) return std::nullopt;
        auto w = next_word(line, pos);
        if (!w) return std::nullopt;
        auto kb = parse_u64(*w);
        if (!kb) return std::nullopt;
        // Saturates, as the multiplication below would wrap around.
        if (*kb > UINT64_MAX / 1024) return UINT64_MAX;
        return *kb * 1024;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> total_memory_bytes() {
    auto text = slurp("/proc/meminfo");
    if (!text) return std::nullopt;
    return total_memory_bytes_from(*text);
}

MemoryBudget memory_budget_from(std::optional<std::uint64_t> total_bytes) {
    // An unknown total, or one under 1 MiB, is reported as 0 with the highest limit.
    if (!total_bytes || (*total_bytes >> 20) == 0) return MemoryBudget{0, 16384};
    std::uint64_t bytes = *total_bytes;
    std::uint64_t total_mb = bytes >> 20;
    // A shift by 22 is a quarter of the total in MiB. With 15900 MiB the reserve is 3975, leaving
    // 11925, which rounds down to 11776, a multiple of 512. Up to 8192 MiB the fixed 2048 applies.
    std::uint64_t reserve = std::max<std::uint64_t>(bytes >> 22, 2048);
    std::uint64_t available = total_mb > reserve ? total_mb - reserve : 0;
    available -= available % 512;
    // After the rounding this raises 0 and 512 to 1024, so `maxMb` never falls below the floor of
    // `clamp_memory_mb`.
    if (available < 1536) available = 1024;
    if (available > 16384) available = 16384;
    return MemoryBudget{total_mb, static_cast<std::uint32_t>(available)};
}

MemoryBudget memory_budget() { return memory_budget_from(total_memory_bytes()); }

std::uint32_t clamp_memory_mb(const MemoryBudget& budget, std::uint32_t mb) {
    if (mb < 1024) return 1024;
    if (mb > budget.maxMb) return budget.maxMb;
    return mb;
}

std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& p) {
    // `c_str()` would end at the NUL and ask about a different path.
    if (p.native().find('\0') != std::string::npos) return std::nullopt;
    struct statvfs st{};
    if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
    // `f_bavail` counts the blocks open to unprivileged users, in units of `f_frsize`.
    return static_cast<std::uint64_t>(st.f_frsize) * static_cast<std::uint64_t>(st.f_bavail);
}

std::optional<std::uint64_t> free_space_mb(const std::filesystem::path& p) {
    // Climbs to the nearest ancestor that can be examined, so a folder yet to be created gets the
    // free space of the place it would be in.
    std::filesystem::path cur = p;
    for (;;) {
        std::error_code ec;
        (void)std::filesystem::status(cur, ec);
        if (!ec) {
            auto bytes = free_space_bytes(cur);
            if (!bytes) return std::nullopt;
            return *bytes >> 20;
        }
        if (!cur.has_relative_path() && !cur.has_root_path()) return std::nullopt;
        std::filesystem::path parent = cur.parent_path();
        // The root is its own parent, and a relative path runs out into an empty one; either would
        // keep the loop from ending.
        if (parent.empty() || parent == cur) return std::nullopt;
        cur = parent;
    }
}

std::optional<std::uint64_t> process_start_time_from(std::string_view line) {
    // The process name stands in parentheses and may itself hold spaces and ')', so the fields are
    // counted from the last one.
    std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    std::size_t pos = 0;
    auto state = next_word(rest, pos);
    if (!state || *state == "Z") return std::nullopt;
    // The state is field 3 of the line; skipping fields 4 to 21 leads to field 22, the start time.
    for (int k = 0; k < 18; ++k)
        if (!next_word(rest, pos)) return std::nullopt;
    auto start = next_word(rest, pos);
    if (!start) return std::nullopt;
    return parse_u64(*start);
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    auto text = slurp(fmt::format("/proc/{}/stat", pid).c_str());
    if (!text) return std::nullopt;
    return process_start_time_from(*text);
}

std::uint64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void raise_open_files_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace corv
