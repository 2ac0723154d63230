#!/bin/sh
# Sets everything up on a fresh Debian 12 machine and starts the launcher.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
CORV_BUILD_TESTS=OFF
scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DCORV_BUILD_TESTS=OFF
exec build/app/corv-launcher "$@"
