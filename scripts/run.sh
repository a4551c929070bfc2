#!/usr/bin/env bash
# Builds and runs the program natively: the end-to-end scenario, run and reported by the check
# harness. Extra arguments go to the harness (for instance --gtest_list_tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=${KAV_BUILD_DIR:-build}
# The program is built with the check harness, so it needs the test build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target kav_core
if [[ ! -x "$build/kav_core" ]]; then
  echo "kav-core: $build/kav_core was not built" >&2
  exit 1
fi
exec "$build/kav_core" "$@"
