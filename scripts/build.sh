#!/bin/sh
# Configures and builds into build/ (or $BUILD_DIR); $BUILD_TARGET builds one
# target instead of all; $JOBS sets the parallel jobs (default: nproc). Extra
# arguments go to cmake.
#
# Compiles through ccache when it is installed. The cache lives outside the
# clone ($CCACHE_DIR, by default ccache's own ~/.cache/ccache) so that a fresh
# clone, as CI makes one for every run, still finds it; both builds of
# scripts/test.sh share it. Paths are taken relative to the clone and the
# working folder is left out of the hash, so clones in different folders hit
# the same entries (the debug information then names the folder of the build
# that filled the entry). Tests that carry the clone's absolute paths in their
# compile flags are compiled again.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
launcher=""
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  # The precompiled headers: ccache reuses objects built with them only when it
  # may ignore the headers' timestamps and the macros defined inside them.
  export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
  launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086 # $launcher is two words or none
cmake -S . -B "$BUILD_DIR" -G Ninja $launcher "$@" >/dev/null
jobs=${JOBS:-$(nproc)}
if [ -n "${BUILD_TARGET:-}" ]; then
  cmake --build "$BUILD_DIR" -j "$jobs" --target "$BUILD_TARGET"
else
  cmake --build "$BUILD_DIR" -j "$jobs"
fi
