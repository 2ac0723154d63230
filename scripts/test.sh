#!/bin/sh
# Sets everything up on a fresh Debian 12 machine and runs every test:
# the full build with all tests, then every unit test (all but the window
# tests) again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

# Warnings are errors in both builds, so that none comes back unseen.
scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORV_BUILD_TESTS=ON -DCORV_WERROR=ON

# Sanitizer build: only the unit test programs (and what they start), not the
# window tests' probes.
BUILD_DIR=build-asan BUILD_TARGET=corv_unit_tests \
  scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DCORV_SANITIZE=ON -DCORV_BUILD_TESTS=ON -DCORV_WERROR=ON

status=0
echo "== sanitizer run (ASan + UBSan) =="
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -L unit) || status=1
echo "== full run =="
(cd build && ctest --output-on-failure -j "$jobs") || status=1
exit $status
