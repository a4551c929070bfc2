#!/usr/bin/env bash
# Builds everything natively and runs the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=${KAV_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
if [[ -x "$build/kav_core" ]]; then
  exec "$build/kav_core" "$@"
fi
echo "kav-core: everything is built; the end-to-end program does not exist yet."
