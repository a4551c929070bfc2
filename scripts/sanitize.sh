#!/usr/bin/env bash
# Builds the C++ tests with sanitizers and runs them: every one under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the suites that start threads under ThreadSanitizer, repeated.
# Any report fails the run.
# Usage: scripts/sanitize.sh [address] [thread]   (both by default)
#   KAV_TSAN_REPEAT: how many times each threaded suite runs (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "sanitize: $1 took $((SECONDS - started)) s"; started=$SECONDS; }
started=$SECONDS
scripts/bootstrap.sh
werror=OFF
[[ "${CI:-}" == "true" || "${KAV_WERROR:-}" == "1" ]] && werror=ON
kinds=("$@")
[[ ${#kinds[@]} -eq 0 ]] && kinds=(address thread)

# The suites whose code starts threads or child processes.
threaded=(daemon registry platform store)

export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

configure() {  # folder, sanitizers
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAV_WERROR=$werror \
    -DKAV_BUILD_BENCH=OFF -DKAV_SANITIZE="$2" >/dev/null
}

for kind in "${kinds[@]}"; do
  case "$kind" in
    address)
      build=${KAV_ASAN_BUILD_DIR:-build-asan}
      configure "$build" address,undefined
      cmake --build "$build"
      step "AddressSanitizer build"
      ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
      step "AddressSanitizer tests"
      ;;
    thread)
      build=${KAV_TSAN_BUILD_DIR:-build-tsan}
      configure "$build" thread
      targets=()
      for suite in "${threaded[@]}"; do targets+=("kav_${suite}_tests"); done
      cmake --build "$build" --target "${targets[@]}"
      step "ThreadSanitizer build"
      pattern="^($(IFS='|'; echo "${threaded[*]}"))\$"
      repeat=${KAV_TSAN_REPEAT:-5}
      ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -R "$pattern" \
        --repeat until-fail:"$repeat"
      step "ThreadSanitizer tests (x$repeat)"
      ;;
    *)
      echo "sanitize: unknown kind '$kind' (address or thread)" >&2
      exit 2
      ;;
  esac
done
