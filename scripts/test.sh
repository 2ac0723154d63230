#!/bin/sh
# Sets everything up on a fresh Debian 12 machine and runs every test, in one
# build under AddressSanitizer and UndefinedBehaviorSanitizer: the unit tests,
# the front-end's tests, and the window tests with the programs they drive.
# Compiler warnings fail the build, so that none comes back unseen. The
# benchmarks are built too (not run), so that they keep up with the code.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DCORV_SANITIZE=ON -DCORV_BUILD_TESTS=ON -DCORV_BUILD_BENCH=ON -DCORV_WERROR=ON

cd build
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
# Two tests a core: many of them spend part of their time waiting on the
# programs and servers they start (a browser, a game, a window), and those
# waits overlap with the others' work. The window tests each drive a display
# of their own, so they run among the rest.
ctest --output-on-failure -j "$((jobs * 2))"
