#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang 19 with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each from its seeds in fuzz/seeds/ for a bounded time, as
# many at once as there are cores. Fails on any crash, sanitizer report, leak, time-out, memory
# blow-up or broken property, and prints each failing input in hex.
# Usage: scripts/fuzz.sh [seconds per target (default 30)] [target...]   (all targets by default)
#   KAV_FUZZ_JOBS: how many targets run at once (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "fuzz: $1 took $((SECONDS - started)) s"; started=$SECONDS; }
started=$SECONDS
seconds=${1:-30}
[[ $# -gt 0 ]] && shift
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: the first argument is the seconds per target, not '$seconds'" >&2
  exit 2
fi
scripts/bootstrap.sh --fuzz
build=${KAV_FUZZ_BUILD_DIR:-build-fuzz}
werror=OFF
[[ "${CI:-}" == "true" || "${KAV_WERROR:-}" == "1" ]] && werror=ON

# The compiler is given through CXX, which only a first configure reads: given again on the command
# line, CMake would throw the configured folder away.
CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAV_FUZZ=ON -DKAV_BUILD_TESTS=OFF -DKAV_BUILD_BENCH=OFF -DKAV_WERROR=$werror >/dev/null
cmake --build "$build"
step "build"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for src in fuzz/*.cpp; do
    name=${src##*/}
    targets+=("${name%.cpp}")
  done
fi
for name in "${targets[@]}"; do
  if [[ ! -x "$build/fuzz/fuzz_$name" || ! -d "fuzz/seeds/$name" ]]; then
    echo "fuzz: no target '$name' with seeds in fuzz/seeds/$name" >&2
    exit 2
  fi
done

symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
[[ -n "$symbolizer" ]] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

work="$build/runs"
rm -rf "$work"
run_one() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/tmp"
  # New inputs go to the first folder; the seeds are only read. A target's scratch files stay in
  # its own folder even when it dies. A run that outlives its time by far is stopped from outside.
  local status=0
  TMPDIR="$dir/tmp" timeout --kill-after=30 $((seconds + 120)) "$build/fuzz/fuzz_$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/corpus" "fuzz/seeds/$name" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

jobs=${KAV_FUZZ_JOBS:-$(nproc)}
for name in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  run_one "$name" &
done
wait
step "runs of $seconds s each"

failed=0
printf '%-18s %12s %10s %8s %8s\n' target executions "exec/s" cov ft
for name in "${targets[@]}"; do
  dir="$work/$name"
  status=$(cat "$dir/status")
  final_stat() { sed -n "s/^stat::$1: *//p" "$dir/log" | tail -1; }
  last=$(grep -E '^#[0-9]+.*cov: ' "$dir/log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-18s %12s %10s %8s %8s\n' "$name" "$(final_stat number_of_executed_units)" \
    "$(final_stat average_exec_per_sec)" "${cov:--}" "${ft:--}"
  shopt -s nullglob
  found=("$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*)
  shopt -u nullglob
  # The build halts on every sanitizer report; a report in the log fails the target even so, should
  # a check ever be built to recover and let the target exit cleanly.
  reports=$(grep -cE '^SUMMARY: [A-Za-z]+Sanitizer|: runtime error: ' "$dir/log" || true)
  if [[ "$status" != 0 || ${#found[@]} -gt 0 || "$reports" != 0 ]]; then
    failed=$((failed + 1))
    {
      echo "---- fuzz_$name failed (exit $status); the end of its log:"
      tail -n 80 "$dir/log"
      for input in "${found[@]}"; do
        echo "---- ${input##*/} ($(stat -c %s "$input") bytes), in hex (the first 4 KiB):"
        head -c 4096 "$input" | od -A x -t x1z -v
      done
    } >&2
  fi
done
if [[ $failed -ne 0 ]]; then
  echo "fuzz: rerun one input with $build/fuzz/fuzz_<target> <file>" >&2
fi
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
exit $((failed > 0))
