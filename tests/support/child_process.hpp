// Runs a program as a child process with exactly the given environment and
// collects its standard output and standard error apart, within a deadline
// (a hang guard: a child still running at the deadline is killed).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corv::test {

struct ChildExit {
    std::optional<int> code;  // none: killed by a signal or at the deadline
    std::string out;
    std::string err;
};

ChildExit run_child(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::chrono::seconds deadline = std::chrono::seconds(120));

}  // namespace corv::test
