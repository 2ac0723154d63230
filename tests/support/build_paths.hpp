// Where this build's sources, test data and programs are: fixed when the
// build is configured, and compiled into one source only, so that the test
// programs' own objects do not depend on where the clone lies (a fresh
// clone elsewhere reuses them from the compiler cache).
#pragma once

#include <filesystem>

namespace corv::test {

const std::filesystem::path& test_data();   // tests/data
const std::filesystem::path& binary_dir();  // the build folder

}  // namespace corv::test
