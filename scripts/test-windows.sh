#!/usr/bin/env bash
# Cross-builds everything for Windows x86-64 with mingw-w64 and runs every test under Wine, in a
# private Wine prefix that is removed on exit. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "test-windows: $1 took $((SECONDS - started)) s"; started=$SECONDS; }
started=$SECONDS
scripts/bootstrap.sh --windows
step "package check"
build=${KAV_WINDOWS_BUILD_DIR:-build-windows}
werror=OFF
[[ "${CI:-}" == "true" || "${KAV_WERROR:-}" == "1" ]] && werror=ON

# Release-type builds only: at -O0 the static C++23 runtime fails to link.
toolchain=()  # given once: CMake warns when a configured build folder is given it again
grep -qs '^CMAKE_TOOLCHAIN_FILE' "$build/CMakeCache.txt" ||
  toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
cmake -S . -B "$build" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAV_WERROR=$werror >/dev/null
cmake --build "$build"
step "cross build"

# Wine, headless and isolated: its own prefix and home, no desktop, no .NET or browser installers.
scratch=$(mktemp -d)
export WINEPREFIX="$scratch/prefix" HOME="$scratch/home"
server_dir=""
stop_wine() {  # after the export: wineserver -k must never reach the user's own prefix
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  # The server leaves its folder behind (named after the prefix's device and inode), with a lock.
  if [[ -n "$server_dir" ]]; then
    for d in /tmp/wine-*/"$server_dir"; do
      [[ -d "$d" ]] || continue
      rm -f "$d/lock"
      rmdir "$d" "${d%/*}" 2>/dev/null || true
    done
  fi
  rm -rf "$scratch"
}
trap stop_wine EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$WINEPREFIX" "$HOME"
server_dir=$(printf 'server-%s-%x' "$(stat -c %D "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# One server for the whole run: without it every test executable pays a cold start of seconds.
# Exit code 2 means a server for this prefix is running already. The server and the services the
# first start leaves behind write to a file: holding this script's output open, they would keep
# whoever reads it waiting until the end of the run.
log="$scratch/wine.log"
wineserver -p >>"$log" 2>&1 || [[ $? -eq 2 ]]
# Creates the prefix, then has it report Windows 10 rather than the 7 of a fresh prefix.
if ! { wine cmd /c exit 0 && wine winecfg /v win10; } >>"$log" 2>&1 </dev/null; then
  cat "$log" >&2
  echo "test-windows: Wine could not start" >&2
  exit 1
fi
step "Wine prefix"

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
