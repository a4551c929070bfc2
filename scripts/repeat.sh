# The test scripts' --repeat N, sourced by them: the suite run N times after one build, stopping at
# the first run that fails, with that run's log kept.

# Reads a leading "--repeat N" off the script's arguments: sets `repeat` (0 without it) and
# `repeat_args`, how many arguments it took, for the caller to shift. `name` starts its messages.
take_repeat() {
  local name=$1
  shift
  repeat=0
  repeat_args=0
  [[ "${1:-}" == "--repeat" ]] || return 0
  if [[ ! "${2:-}" =~ ^[1-9][0-9]{0,3}$ ]]; then
    echo "$name: --repeat takes a count from 1 to 9999" >&2
    exit 2
  fi
  repeat=$2
  repeat_args=2
}

# Runs the suite, the command that follows `name` and `logs`, `repeat` times, each run's output
# in a log in the folder `logs` that is removed once the run has passed. Exits at the first run
# that fails.
repeat_suite() {
  local name=$1 logs=$2 run log run_started
  shift 2
  mkdir -p "$logs"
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
}
