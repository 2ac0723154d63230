// Putting a verified package in place of the running program. The launcher is
// one executable, so a package is that executable compressed with gzip.
//
// The running program's path never lacks a working program: the new one is
// written beside it under a temporary name, started once with --version,
// synced, and renamed over the path in one step; the old one stays as
// "<name>.previous". A failure at any step leaves the running program as it was.
// Blocking file and process work: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fs/temp_name.hpp"
#include "core/result.hpp"

namespace corv::update {

// The most a package may unpack to: far above the launcher's size, far below
// what would fill a disk by accident.
inline constexpr std::uint64_t kMaxProgramBytes = 256ull << 20;

// How long the new program may take to print its version.
inline constexpr std::chrono::seconds kVersionCheckLimit{20};

// "<program>.previous": the program that ran before the last update.
std::filesystem::path previous_path(const std::filesystem::path& program);

// Fails when the program's folder is not writable by this user (a program
// installed by the system's package manager), saying where updates come from.
Status check_writable(const std::filesystem::path& program);

struct InstallLimits {
    std::uint64_t max_program_bytes = kMaxProgramBytes;
    std::chrono::milliseconds version_check = kVersionCheckLimit;
};

// Unpacks the gzip `package` beside `program`, checks that the new program
// prints `version` for --version, then replaces `program` with it. The
// temporaries beside the program are named as `names` says (the launcher's
// data folder), whose sweep takes what a killed update left there.
Status install_program(const std::filesystem::path& package, const std::filesystem::path& program,
                       std::string_view version, const InstallLimits& limits = {},
                       const NamesFor& names = {});

// The first line `program --version` prints on standard output, run with
// the caller's environment; fails when it exits non-zero, or has not printed
// and exited within `limit` (it is killed then), also when it closed its
// output without exiting.
Result<std::string> program_version(const std::filesystem::path& program, std::chrono::milliseconds limit);

}  // namespace corv::update
