#include "core/update/restart.hpp"

#include <unistd.h>

namespace corv::update {

namespace {

std::filesystem::path read_program_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

// Read before main runs, while the path still names this very program.
const std::filesystem::path kProgram = read_program_path();

}  // namespace

const std::filesystem::path& program_path() { return kProgram; }

void exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
}

}  // namespace corv::update
