/*
 * Holds the compiled-in folder names as paths, each built on first use and shared by later calls.
 */
#include "tests/support/build_paths.hpp"

namespace corv::test {

const std::filesystem::path& test_data() {
    static const std::filesystem::path path(CORV_TEST_DATA);
    return path;
}

const std::filesystem::path& binary_dir() {
    static const std::filesystem::path path(CORV_BINARY_DIR);
    return path;
}

}  // namespace corv::test
