#!/usr/bin/env bash
# Installs the Debian packages the build needs, asking apt only for what is missing.
# Usage: scripts/bootstrap.sh [--windows] [--fuzz]
#   --windows adds the mingw-w64 cross toolchain and Wine; --fuzz adds clang 19 with libFuzzer and
#   its symbolizer. (The sanitizer builds need only g++.) simdjson and RapidJSON are the transcript
#   benchmark's baselines only; a build without them leaves that one benchmark out.
# Two bootstraps of one user at once (the CI script in one clone, the Windows tests in another)
# take turns: the later one waits, then finds the packages installed and does nothing. A package
# manager busy with something else (another apt, an unattended upgrade, another user's bootstrap)
# is waited for too, until KAV_BOOTSTRAP_WAIT seconds (900 by default) after the packages were
# found missing; then the script fails, naming what it waited for.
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

# The project's own lock, held until exit, so that two bootstraps of one user take turns (those
# of different users are kept apart by the package manager's own locks). /run/lock and TMPDIR are
# open to every user, who may plant or swap any name there at any moment: the lock file lives in
# a folder there that only this user may write, made with mkdir (which follows no link) and taken
# only if one look at its name, not following a link, finds a folder of this user's that no one
# else may write. In a place where only its owner, root or this user, may rename an entry of
# someone else's (sticky, or writable by no one else), that folder stays at its name after the
# look. Anything else passes the turn to the next place, saying why: where a call failed, in the
# system's own words (what follows the last ": " of its message), so that a user whose every
# place fails can tell what to mend.
uid=$(id -u)
take_lock_in() {
  local place=$1 owner mode type fd="" said made caller_umask
  local lock_dir=$place/kav-bootstrap-$uid
  lock_file=$lock_dir/kav-bootstrap.lock
  if ! said=$(stat -L -c '%u:%a' -- "$place" 2>&1); then
    echo "bootstrap: passing over $place: cannot stat it: ${said##*: }" >&2
    return 1
  fi
  IFS=: read -r owner mode <<<"$said"
  if [[ ($owner != 0 && $owner != "$uid") ||
    ($((8#$mode & 8#022)) -ne 0 && $((8#$mode & 8#1000)) -eq 0) ]]; then
    echo "bootstrap: passing over $place: others may rename what is in it" >&2
    return 1
  fi
  made=$(mkdir -m 0700 -- "$lock_dir" 2>&1) || true
  if ! said=$(stat -c '%F:%u:%a' -- "$lock_dir" 2>&1); then
    # mkdir's error says why there is no folder, unless one was there and is gone again.
    if [[ -n $made && $made != *": File exists" ]]; then
      echo "bootstrap: passing over $place: cannot make $lock_dir: ${made##*: }" >&2
    else
      echo "bootstrap: passing over $lock_dir: cannot stat it: ${said##*: }" >&2
    fi
    return 1
  fi
  IFS=: read -r type owner mode <<<"$said"
  if [[ $type != directory || $owner != "$uid" || $((8#$mode & 8#022)) -ne 0 ]]; then
    echo "bootstrap: passing over $lock_dir: not a folder of this user's that only they may" \
      "write" >&2
    return 1
  fi
  # The lock file is made 0600 whatever the caller's umask: one that this user could not open
  # again would stop every later run. A lock file that an earlier run left so (the folder is this
  # user's alone, so no one else put it there) is made writable again rather than replaced, as a
  # run may hold it. Only the open runs under this umask: apt keeps the caller's.
  if [[ -f $lock_file && ! -L $lock_file && -O $lock_file ]] &&
    [[ ! -r $lock_file || ! -w $lock_file ]]; then
    chmod 0600 -- "$lock_file" 2>/dev/null || true
  fi
  caller_umask=$(umask)
  umask 077
  if ! { exec {fd}<>"$lock_file"; } 2>/dev/null; then
    # bash says why an open failed only in its own message: the open is tried once more for it.
    said=$({ : <>"$lock_file"; } 2>&1) || true
    fd=""
  fi
  umask "$caller_umask"
  if [[ -z $fd ]]; then
    echo "bootstrap: passing over $place: cannot open $lock_file: ${said##*: }" >&2
    return 1
  fi
  lock_fd=$fd
}
for place in /run/lock "${TMPDIR:-/tmp}"; do
  take_lock_in "$place" && break
done
if [[ -z "${lock_fd:-}" ]]; then
  echo "bootstrap: cannot keep a lock in a folder of this user's own in /run/lock nor in" \
    "${TMPDIR:-/tmp}" >&2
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
# Made 0600 whatever the caller's umask, which apt keeps: under one such as 0277 mktemp's file
# would be read-only, and no apt-get could be started with its errors sent there.
errors=$(umask 077 && mktemp)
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
