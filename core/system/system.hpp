// Facts about the machine and its processes, read from the kernel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json/codec.hpp"

namespace corv {

struct MemoryBudget {
    std::uint64_t totalMb = 0;
    std::uint32_t maxMb = 16384;
};

// From the text of /proc/meminfo.
std::optional<std::uint64_t> total_memory_bytes_from(std::string_view meminfo);
std::optional<std::uint64_t> total_memory_bytes();
MemoryBudget memory_budget_from(std::optional<std::uint64_t> total_bytes);
MemoryBudget memory_budget();
std::uint32_t clamp_memory_mb(const MemoryBudget& budget, std::uint32_t mb);

std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& p);
std::optional<std::uint64_t> free_space_mb(const std::filesystem::path& p);

// Start time in clock ticks since boot of a process, from the text of its
// /proc/<pid>/stat; nothing for a zombie or an unreadable line.
std::optional<std::uint64_t> process_start_time_from(std::string_view stat_line);
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// A game process recorded as (process id, start time): the id alone may have
// been reused by another process.
struct RecordedProcess {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
};

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

// Raises this process's soft limit of open descriptors to its hard limit,
// once at start: the downloads, the sockets and the web view share it, and
// the usual soft limit of 1024 only guards programs that wait with
// select(), which nothing here does. A refusal leaves the limit as it was.
void raise_open_files_limit();

}  // namespace corv

template <>
struct corv::json::Record<corv::MemoryBudget> {
    static constexpr std::string_view name = "MemoryBudget";
    static constexpr auto fields = std::make_tuple(required("totalMb", &MemoryBudget::totalMb),
                                                   required("maxMb", &MemoryBudget::maxMb));
};
