#!/usr/bin/env bash
# The --repeat of scripts/test.sh and scripts/test-windows.sh, each run from a scratch copy of the
# scripts with stand-ins for the bootstrap, cmake, ctest and Wine: what ctest is given, and which
# logs are kept.
# Usage: repeat_test.sh [scripts folder]   (the checkout's scripts/ by default)
set -euo pipefail
scripts=$(cd "${1:-$(dirname "$0")/../../scripts}" && pwd)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
repo=$scratch/repo
mkdir -p "$repo/scripts" "$scratch/bin" "$scratch/tmp"
cp "$scripts/test.sh" "$scripts/test-windows.sh" "$scripts/repeat.sh" "$repo/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/bootstrap.sh"
for tool in cmake wine wineserver; do printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/$tool"; done
# ctest notes its arguments in $STANDIN_CALLS, one call a line, and fails the call whose number
# is $STANDIN_FAIL.
cat >"$scratch/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$STANDIN_CALLS"
call=$(wc -l <"$STANDIN_CALLS")
echo "ctest stand-in, call $call"
[[ $call != "${STANDIN_FAIL:-}" ]]
EOF
chmod +x "$repo/scripts"/*.sh "$scratch/bin"/*
export PATH="$scratch/bin:$PATH" TMPDIR="$scratch/tmp" STANDIN_CALLS="$scratch/calls"
unset KAV_BUILD_DIR KAV_WINDOWS_BUILD_DIR
jobs=$(nproc)

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
fail() { fail_case "$script $args" "$scratch/out" "$@"; }

# Runs a script with the arguments given (one string, split on spaces); sets rc. The limit bounds
# a hang only: a case takes about a second on an idle machine.
run() {  # script, arguments, ctest call to fail (or "")
  script=$1 args=$2
  : >"$STANDIN_CALLS"
  rc=0
  # shellcheck disable=SC2086
  STANDIN_FAIL=$3 timeout 300 "$repo/scripts/$script" $args >"$scratch/out" 2>&1 </dev/null ||
    rc=$?
}

# --repeat is taken wherever it stands, ctest gets the rest in order, and a bad one is refused
# before anything runs. (The two scripts share the reading: test-windows.sh, slow to start and
# stop even a stand-in Wine, gets only the rows marked "both".)
cases=(
  # arguments | exit | ctest calls | arguments each ctest call ends with | message | scripts
  "-R daemon|0|1|-R daemon||"
  "--repeat 2 -R daemon|0|2|-R daemon||"
  "-R daemon --repeat 2|0|2|-R daemon||"
  "-R daemon --repeat 2 -j 1|0|2|-R daemon -j 1||"
  "-R daemon --repeat 1|0|1|-R daemon||both"
  "-R daemon --repeat=3|0|3|-R daemon||"
  "--repeat=1 -R daemon|0|1|-R daemon||both"
  "--repeat=|2|0||--repeat takes a count from 1 to 9999|"
  "--repeat=2 --repeat 2|2|0||--repeat is given twice|"
  "-R daemon --repeat|2|0||--repeat takes a count from 1 to 9999|both"
  "-R daemon --repeat x|2|0||--repeat takes a count from 1 to 9999|"
  "--repeat 0|2|0||--repeat takes a count from 1 to 9999|"
  "--repeat 2 -R daemon --repeat 3|2|0||--repeat is given twice|"
)
for script in test.sh test-windows.sh; do
  build=build
  [[ $script == test.sh ]] || build="build-windows"
  for entry in "${cases[@]}"; do
    IFS='|' read -r args want_rc want_calls want_tail want_message where <<<"$entry"
    [[ $script == test.sh || $where == both ]] || continue
    run "$script" "$args" ""
    [[ $rc -eq $want_rc ]] || fail "exit $rc, not $want_rc"
    [[ $(wc -l <"$STANDIN_CALLS") -eq $want_calls ]] ||
      fail "ctest ran $(wc -l <"$STANDIN_CALLS") times, not $want_calls"
    while read -r call; do
      [[ "$call" == "--test-dir $build --output-on-failure -j $jobs $want_tail" ]] ||
        fail "ctest was given: $call"
    done <"$STANDIN_CALLS"
    [[ -z "$want_message" ]] || grep -qF -- "$want_message" "$scratch/out" ||
      fail "no message '$want_message'"
  done
done

# A failed run's log stays, through later runs; runs that pass leave no log.
for entry in "test.sh|build|2" "test-windows.sh|build-windows|1"; do
  IFS='|' read -r script build runs <<<"$entry"
  rm -rf "${repo:?}/$build"
  run "$script" "--repeat $runs" "$runs"
  log=$(sed -n "s/.*run $runs of $runs failed; its log: //p" "$scratch/out")
  [[ $rc -eq 1 ]] || fail "exit $rc, not 1"
  [[ -n "$log" ]] || fail "no log named"
  log=$repo/$log
  grep -q "ctest stand-in, call $runs" "$log" || fail "the log named lacks the failed run's output"
  run "$script" "--repeat 1" ""
  [[ $rc -eq 0 ]] || fail "exit $rc, not 0"
  [[ -f "$log" ]] || fail "the failed run's log went with a later run"
  left=$(find "$repo/$build/repeat" -type f)
  [[ "$left" == "$log" ]] || fail "logs left: $left"
done

finish_checks repeat
