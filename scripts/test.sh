#!/usr/bin/env bash
# Installs what the build and the tests need, builds Corvane and Brevin with
# warnings as errors, and runs every test (unit, integration against real
# peers on 127.0.0.1, browser). Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
for setup in "$root"/tests/*/setup.sh; do
  [ -x "$setup" ] && "$setup"
done

cmake -S "$root" -B "$build" -G Ninja -DCORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
cd "$build"
ctest --output-on-failure --timeout 900 -j "$(nproc)" "$@"
