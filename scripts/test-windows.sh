#!/usr/bin/env bash
# Cross-builds everything for Windows x86-64 with mingw-w64 and runs every test under Wine, in a
# private Wine prefix that is removed on exit. Extra arguments go to ctest.
#   --repeat N  runs the whole suite N times after the build, each in a fresh prefix, and stops at
#               the first run that fails; its log is kept (every run's output goes to a log then).
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "test-windows: $1 took $((SECONDS - started)) s"; started=$SECONDS; }
started=$SECONDS
source scripts/repeat.sh
take_repeat test-windows "$@"
set -- "${rest[@]}"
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
# Error messages stay on, so that a failing test's output shows what Wine itself reported; Wine's
# notes on what it does not implement stay off. (-all first: Debian's wine script stays quiet
# about the missing 32-bit Wine only then.)
export WINEDEBUG=-all,err+all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
scratch=""
server_dir=""

# The Unix processes of this run's prefix. One grep reads every process's environment (xargs
# starts another only past the length of a command line), so that the look costs the same few
# programs however busy the machine is. The processes are listed before those programs start, which
# carry the prefix in their own environment; one that ends meanwhile is passed over.
prefix_processes() {
  local environs=(/proc/[0-9]*/environ) environ
  while IFS= read -r environ; do
    environ=${environ#/proc/}
    echo "${environ%/environ}"
  done < <(printf '%s\0' "${environs[@]}" | xargs -0 grep -lszxF -- "WINEPREFIX=$WINEPREFIX" ||
    true)
}

stop_wine() {  # wineserver -k must never reach the user's own prefix: only with ours exported
  [[ -n "$scratch" ]] || return 0
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  # A process the server never knew of, or lost, would live on and keep the output it inherited
  # open for whoever reads it. Named, so that the fault behind it can be chased.
  local pid
  for pid in $(prefix_processes); do
    echo "test-windows: killing $pid, left running after the Wine server: $(tr '\0' ' ' \
      <"/proc/$pid/cmdline" 2>/dev/null)" >&2
    kill -KILL "$pid" 2>/dev/null || true
  done
  # The server leaves its folder behind (named after the prefix's device and inode), with a lock.
  if [[ -n "$server_dir" ]]; then
    for d in /tmp/wine-*/"$server_dir"; do
      [[ -d "$d" ]] || continue
      rm -f "$d/lock"
      rmdir "$d" "${d%/*}" 2>/dev/null || true
    done
  fi
  rm -rf "$scratch"
  scratch=""
  server_dir=""
}
trap stop_wine EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Makes a fresh prefix and starts its server. (Each step checked: errexit is off in a function
# called as a condition.)
start_wine() {
  local dir
  dir=$(mktemp -d) || return 1
  export WINEPREFIX="$dir/prefix" HOME="$dir/home"
  scratch=$dir
  mkdir -p "$WINEPREFIX" "$HOME" || return 1
  server_dir=$(printf 'server-%s-%x' "$(stat -c %D "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")

  # One server for the whole run: without it every test executable pays a cold start of seconds.
  # Exit code 2 means a server for this prefix is running already. The server and the services
  # the first start leaves behind write to a file: holding this script's output open, they would
  # keep whoever reads it waiting until the end of the run.
  wine_log="$scratch/wine.log"
  wineserver -p >>"$wine_log" 2>&1 || [[ $? -eq 2 ]] || return 1
  # Creates the prefix, then has it report Windows 10 rather than the 7 of a fresh prefix. A
  # crash must end its process with the exception's code: Wine's crash debugger would end it
  # with 0, a pass for ctest, and print no test summary.
  if ! { wine cmd /c exit 0 && wine winecfg /v win10 &&
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
      /t REG_SZ /d '' /f; } >>"$wine_log" 2>&1 </dev/null; then
    cat "$wine_log" >&2
    echo "test-windows: Wine could not start" >&2
    return 1
  fi
}

# One run of the suite in a fresh prefix; its status is ctest's.
run_suite() {
  started=$SECONDS
  start_wine || return 1
  step "Wine prefix"
  local status=0
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "test-windows: what the Wine server and its services wrote:"
    tail -n 200 "$wine_log"
  fi
  stop_wine
  return $status
}

if [[ $repeat -eq 0 ]]; then
  run_suite "$@"
  exit
fi
repeat_suite test-windows "$build/repeat" run_suite "$@"
