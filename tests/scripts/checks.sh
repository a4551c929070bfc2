# shellcheck shell=bash
# Sourced by the script tests: failed checks noted, each case's output shown once, and a summary.

failures=0
shown=""

# Notes a failed check of the case named `$1`, whose output is in the file `$2`; the rest of the
# arguments say what failed.
fail_case() {
  local name=$1 output=$2
  shift 2
  echo "FAIL: $name: $*"
  if [[ "$shown" != "$name" ]]; then
    echo "--- its output:"
    cat "$output"
    echo "---"
    shown=$name
  fi
  failures=$((failures + 1))
}

# Ends the test: failed when any check was, saying so for `$1` otherwise.
finish_checks() {
  [[ $failures -eq 0 ]] || exit 1
  echo "$1: all cases passed"
}
