#!/usr/bin/env bash
# Builds everything natively and runs every test. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=${KAV_BUILD_DIR:-build}
werror=OFF
[[ "${CI:-}" == "true" || "${KAV_WERROR:-}" == "1" ]] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAV_WERROR=$werror >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
