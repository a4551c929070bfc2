# shellcheck shell=bash
# The test scripts' --repeat N, sourced by them: the suite run N times after one build, stopping at
# the first run that fails, with that run's log kept.

# Takes "--repeat N" (or "--repeat=N") out of the script's arguments wherever it stands (left in,
# it would reach ctest, whose own --repeat takes a mode): sets `repeat` (0 without it) and `rest`,
# the other arguments in their order. `name` starts its messages.
take_repeat() {
  local name=$1 count
  shift
  repeat=0
  rest=()
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --repeat=*)
        count=${1#--repeat=}
        shift
        ;;
      --repeat)
        count=${2:-}
        shift $(($# > 1 ? 2 : 1))
        ;;
      *)
        rest+=("$1")
        shift
        continue
        ;;
    esac
    if [[ $repeat -ne 0 ]]; then
      echo "$name: --repeat is given twice" >&2
      exit 2
    fi
    if [[ ! "$count" =~ ^[1-9][0-9]{0,3}$ ]]; then
      echo "$name: --repeat takes a count from 1 to 9999" >&2
      exit 2
    fi
    repeat=$count
  done
}

# Runs the suite, the command that follows `name` and `parent`, `repeat` times, each run's output
# in a log in a folder of its own under `parent`. A run that passes removes its log, and the last
# one the folder. Exits at the first run that fails, keeping its log: the folder is new, never
# one a later run would clear, so the log stays until someone removes it.
repeat_suite() {
  local name=$1 parent=$2 logs run log run_started
  shift 2
  mkdir -p "$parent"
  logs=$(mktemp -d "$parent/$(date +%Y%m%d-%H%M%S)-XXXXXX")
  for ((run = 1; run <= repeat; run++)); do
    log="$logs/run-$run.log"
    run_started=$SECONDS
    if ! "$@" >"$log" 2>&1; then
      echo "$name: run $run of $repeat failed; its log: $log"
      exit 1
    fi
    echo "$name: run $run of $repeat passed in $((SECONDS - run_started)) s"
    rm -f "$log"
  done
  rmdir "$logs"
}
