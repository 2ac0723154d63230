#!/bin/sh
# Sets everything up on a fresh Debian 12 machine and runs every test.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
BUILD_DIR=build-asan scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DCORV_SANITIZE=ON
status=0
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -L sanitize) || status=1
(cd build && ctest --output-on-failure -j "$jobs") || status=1
exit $status
