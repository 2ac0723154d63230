#!/bin/sh
# Sets everything up on a fresh Debian 12 machine and runs every test, in one
# build under AddressSanitizer and UndefinedBehaviorSanitizer: the unit tests,
# the front-end's tests, and the window tests, which drive the launcher built
# the same way. Compiler warnings fail the build, so that none comes back unseen.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DCORV_SANITIZE=ON -DCORV_BUILD_TESTS=ON -DCORV_WERROR=ON
cd build
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 exec ctest --output-on-failure -j "$(nproc)"
