#!/bin/sh
# Sets everything up on a fresh Debian 12 machine and runs every test:
# the full build with all tests, then the fast unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORV_BUILD_TESTS=ON

# Sanitizer build: only the targets of the tests labelled `sanitize`.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORV_SANITIZE=ON -DCORV_BUILD_TESTS=ON >/dev/null
targets=$(cd build-asan && ctest -N -L sanitize | sed -n 's/^ *Test *#[0-9]*: *//p')
cmake --build build-asan -j "$jobs" --target $targets

status=0
echo "== sanitizer run (ASan + UBSan) =="
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -L sanitize) || status=1
echo "== full run =="
(cd build && ctest --output-on-failure -j "$jobs") || status=1
exit $status
