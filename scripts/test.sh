#!/usr/bin/env bash
# Builds everything natively and runs every test. Extra arguments go to ctest.
#   --repeat N  runs the whole suite N times after the build and stops at the first run that
#               fails; its log is kept (every run's output goes to a log then). Several may run
#               at once from one build folder: each keeps its logs in a folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/repeat.sh
take_repeat test "$@"
set -- "${rest[@]}"
scripts/bootstrap.sh
build=${KAV_BUILD_DIR:-build}
werror=OFF
[[ "${CI:-}" == "true" || "${KAV_WERROR:-}" == "1" ]] && werror=ON

# One configure and build at a time in a build folder: another run of this script may be building
# it, and two builds would write the same files.
mkdir -p "$build"
exec {build_lock}>"$build/.build.lock"
flock -w 3600 "$build_lock" || {
  echo "test: another build of $build held it for an hour; giving up" >&2
  exit 1
}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAV_WERROR=$werror >/dev/null
cmake --build "$build"
exec {build_lock}>&-

if [[ $repeat -eq 0 ]]; then
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
  exit
fi
repeat_suite test "$build/repeat" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
