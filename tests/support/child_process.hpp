// Runs a program as a child process with exactly the given environment and
// collects its standard output and standard error apart, within a deadline
// (a hang guard: a child still running at the deadline is killed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corv::test {

struct ChildExit {
    std::optional<int> code;  // none: killed by a signal or at the deadline
    std::string out;
    std::string err;
    std::uint64_t peak_rss_kib = 0;  // the child's peak resident memory, as the kernel counted it
};

ChildExit run_child(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::chrono::seconds deadline = std::chrono::seconds(120));

// Starts the program in the background with exactly `env`, both output
// streams to the file `log`; its process id (the caller waits for it).
pid_t start_child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::filesystem::path& log);

}  // namespace corv::test
