#!/bin/sh
# Sets everything up on a fresh Debian 12 machine and runs every test. One build
# under AddressSanitizer and UndefinedBehaviorSanitizer runs every test but the
# window tests (the unit tests, the front-end's tests, and the programs they
# start); the window tests drive the launcher in a build of their own without
# sanitizers, since WebKitGTK's web process does not live beside an instrumented
# one. Compiler warnings fail either build, so that none comes back unseen.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DCORV_SANITIZE=ON -DCORV_BUILD_TESTS=ON -DCORV_WERROR=ON
# Only the window tests and what they drive, without debug information, which
# would double the compile time of a build that is only run. -O1: GCC's flow
# warnings (maybe-uninitialized, which the sanitized build cannot keep) need an
# optimising build, and -O1 gives them at two thirds of -O2's compile time.
BUILD_DIR=build-window BUILD_TARGET=window \
  scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCORV_BUILD_TESTS=ON -DCORV_WERROR=ON

status=0
echo "== every test but the window tests, under ASan and UBSan =="
(cd build && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -LE window) || status=1
echo "== window tests =="
# The shell and the launcher programs each drive a display of their own.
(cd build-window && ctest --output-on-failure -j 2 -L window) || status=1
exit $status
