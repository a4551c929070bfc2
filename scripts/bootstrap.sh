#!/usr/bin/env bash
# Installs the Debian packages the build needs, asking apt only for what is missing.
# Usage: scripts/bootstrap.sh [--windows] [--fuzz]
#   --windows adds the mingw-w64 cross toolchain and Wine; --fuzz adds clang 19 with libFuzzer and
#   its symbolizer. (The sanitizer builds need only g++.) simdjson and RapidJSON are the transcript
#   benchmark's baselines only; a build without them leaves that one benchmark out.
# Two bootstraps at once (the CI script in one clone, the Windows tests in another) take turns: the
# later one waits, then finds the packages installed and does nothing. A package manager busy with
# something else (another apt, an unattended upgrade) is waited for too, until KAV_BOOTSTRAP_WAIT
# seconds (900 by default) after the packages were found missing; then the script fails, naming
# what it waited for.
set -euo pipefail

packages=(cmake ninja-build g++ nlohmann-json3-dev libtomlplusplus-dev libgtest-dev libgmock-dev
          libbenchmark-dev libsimdjson-dev rapidjson-dev)
for arg in "$@"; do
  case "$arg" in
    --windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64 googletest) ;;
    --fuzz) packages+=(clang-19 libclang-rt-19-dev llvm-19) ;;
    *)
      echo "bootstrap: unknown option '$arg'" >&2
      exit 2
      ;;
  esac
done
wait_bound=${KAV_BOOTSTRAP_WAIT:-900}
if [[ ! "$wait_bound" =~ ^[0-9]{1,6}$ ]]; then
  echo "bootstrap: KAV_BOOTSTRAP_WAIT takes a number of seconds, not '$wait_bound'" >&2
  exit 2
fi

# Sets missing to the packages that are not installed. Only dpkg's state of each instance counts:
# the whole status also carries the selection ("hold ok installed" for a held package), and a
# package installed for two architectures has a status per instance.
find_missing() {
  missing=()
  local p states
  for p in "${packages[@]}"; do
    states=" $(dpkg-query -W -f='${db:Status-Status} ' "$p" 2>/dev/null) " || true
    [[ $states == *" installed "* ]] || missing+=("$p")
  done
}

find_missing
[[ ${#missing[@]} -eq 0 ]] && exit 0

deadline=$((SECONDS + wait_bound))
left() { echo $((deadline > SECONDS ? deadline - SECONDS : 0)); }

# The project's own lock, held until exit. /run/lock is open to every user, so what stands at the
# lock's name may be anyone's: only a regular file is taken, and anything else passes the turn to
# the next folder. Opened read-write, which creates the file and, unlike a read, does not wait for
# a writer if a FIFO is swapped in after the check; what was opened is then checked too. Writable
# by all, so that every user's bootstraps share it; a user who cannot use a folder takes turns
# with those sharing the next, and the package manager's locks still keep the installs apart.
open_lock() {
  local fd mask
  lock_file=$1/kav-bootstrap.lock
  [[ -L "$lock_file" || (-e "$lock_file" && ! -f "$lock_file") ]] && return 1
  mask=$(umask)
  umask 0111
  { exec {fd}<>"$lock_file"; } 2>/dev/null || fd=""
  umask "$mask"
  [[ -n "$fd" ]] || return 1
  if [[ -f /dev/fd/$fd && ! -L "$lock_file" && /dev/fd/$fd -ef "$lock_file" ]]; then
    lock_fd=$fd
    return 0
  fi
  exec {fd}>&-
  return 1
}
for dir in /run/lock "${TMPDIR:-/tmp}"; do
  open_lock "$dir" && break
  if [[ -e "$lock_file" || -L "$lock_file" ]]; then
    echo "bootstrap: passing over $lock_file: not a regular file this user can open" >&2
  fi
done
if [[ -z "${lock_fd:-}" ]]; then
  echo "bootstrap: cannot open a lock file in /run/lock nor in ${TMPDIR:-/tmp} (each must be a" \
    "regular file this user can open, or absent)" >&2
  exit 1
fi
if ! flock -n "$lock_fd"; then
  echo "bootstrap: another bootstrap is installing packages; waiting up to $(left) s ($lock_file)"
  if ! flock -w "$(left)" "$lock_fd"; then
    echo "bootstrap: gave up after $wait_bound s waiting for another bootstrap ($lock_file is" \
      "still locked); KAV_BOOTSTRAP_WAIT sets the bound" >&2
    exit 1
  fi
fi
find_missing
if [[ ${#missing[@]} -eq 0 ]]; then
  echo "bootstrap: another bootstrap installed what was missing"
  exit 0
fi

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# Runs apt-get, and again while it is refused one of the package manager's locks, until the
# deadline. (apt's DPkg::Lock::Timeout covers the dpkg locks of an install but not the lists lock
# of an update, and says it is waiting once a second.) A refused apt-get has changed nothing and
# printed its refusal only, on stderr: that is kept aside, and shown if it is not a refusal. apt
# and what it starts do not inherit the project's lock: a daemon a package starts would keep it.
run_apt() {
  local status refusal said=""
  while true; do
    status=0
    $sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$errors" {lock_fd}>&- ||
      status=$?
    refusal=$(grep -m1 '^E: Could not get lock ' "$errors" || true)
    if [[ $status -eq 0 || -z "$refusal" ]]; then
      cat "$errors" >&2
      return $status
    fi
    if [[ $(left) -eq 0 ]]; then
      cat "$errors" >&2
      echo "bootstrap: gave up after $wait_bound s waiting for the package manager;" \
        "KAV_BOOTSTRAP_WAIT sets the bound" >&2
      return 1
    fi
    if [[ -z "$said" ]]; then
      echo "bootstrap: waiting up to $(left) s for the package manager: ${refusal#E: }"
      said=1
    fi
    sleep 2
  done
}

echo "bootstrap: installing ${missing[*]}"
run_apt update -qq
run_apt install -y -q --no-install-recommends "${missing[@]}"
find_missing
if [[ ${#missing[@]} -ne 0 ]]; then
  echo "bootstrap: apt-get finished, but these are still not installed: ${missing[*]}" >&2
  exit 1
fi
