#!/bin/sh
# Sets everything up on a fresh Debian 12 machine and runs every test, in one
# build under AddressSanitizer and UndefinedBehaviorSanitizer: the unit tests,
# the front-end's tests, and the window tests with the programs they drive.
# Compiler warnings fail the build, so that none comes back unseen.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DCORV_SANITIZE=ON -DCORV_BUILD_TESTS=ON -DCORV_WERROR=ON

status=0
cd build
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
echo "== every test but the window tests =="
ctest --output-on-failure -j "$jobs" -LE window || status=1
echo "== window tests =="
# The shell and the launcher programs each drive a display of their own.
ctest --output-on-failure -j 2 -L window || status=1
exit $status
