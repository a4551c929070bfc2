#!/usr/bin/env bash
# scripts/bootstrap.sh against stand-ins for dpkg-query, apt-get and sudo, in a mount namespace of
# its own with an empty /run/lock and a scratch TMPDIR: the machine's packages and the lock other
# runs share stay untouched. Skipped (77) where such a namespace cannot be had.
# Usage: bootstrap_test.sh [scripts folder]   (the checkout's scripts/ by default)
set -euo pipefail
scripts=$(cd "${1:-$(dirname "$0")/../../scripts}" && pwd)

if [[ -z "${KAV_BOOTSTRAP_TEST_NS:-}" ]]; then
  if [[ $(id -u) -ne 0 || ! -d /run/lock ]] || ! unshare -m true 2>/dev/null; then
    echo "skipped: needs root, /run/lock and unshare -m"
    exit 77
  fi
  exec env KAV_BOOTSTRAP_TEST_NS=1 unshare -m --propagation private bash "$0" "$scripts"
fi
if ! mount -t tmpfs -o size=1m,mode=1777 kav-test /run/lock; then
  echo "skipped: cannot mount a private /run/lock"
  exit 77
fi

scratch=$(mktemp -d)
holder=""  # a background bootstrap, ended on exit
cleanup() {
  [[ -z "$holder" ]] || kill "$holder" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The stand-ins. dpkg-query shows the instances in $STANDIN_DB, lines of
# "name arch want eflag status", where a name of * stands for every package not listed and an
# arch of "none" for a package dpkg has never heard of. apt-get notes each call in
# $STANDIN_CALLS and, as $STANDIN_APT says, fails, does nothing, or installs what it is asked.
bin=$scratch/bin
mkdir -p "$bin"
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/sh
# (sh, not bash: the bootstrap asks for every package several times over.)
format=""
while [ $# -gt 0 ]; do
  case $1 in
    -W | --show) ;;
    -f | --showformat) format=$2 && shift ;;
    -f=* | --showformat=*) format=${1#*=} ;;
    -*) echo "dpkg-query stand-in: option $1 not modelled" >&2 && exit 2 ;;
    *) break ;;
  esac
  shift
done
render() {  # name arch want eflag status
  rest=$format out=""
  while :; do
    case $rest in *'${'*'}'*) ;; *) break ;; esac
    out=$out${rest%%'${'*}
    rest=${rest#*'${'}
    field=${rest%%'}'*}
    rest=${rest#*'}'}
    case $field in
      Package) out=$out$1 ;;
      Architecture) out=$out$2 ;;
      Status) out="$out$3 $4 $5" ;;
      db:Status-Want) out=$out$3 ;;
      db:Status-Eflag) out=$out$4 ;;
      db:Status-Status) out=$out$5 ;;
      *) echo "dpkg-query stand-in: field $field not modelled" >&2 && exit 2 ;;
    esac
  done
  printf '%b' "$out$rest"
}
status=0
for name in "$@"; do
  listed="*"
  while read -r n _; do
    [ "$n" != "$name" ] || listed=$name
  done <"$STANDIN_DB"
  found=""
  while read -r n arch want eflag state; do
    [ "$n" = "$listed" ] && [ "$arch" != none ] || continue
    render "$name" "$arch" "$want" "$eflag" "$state"
    found=1
  done <"$STANDIN_DB"
  if [ -z "$found" ]; then
    echo "dpkg-query: no packages found matching $name" >&2
    status=1
  fi
done
exit $status
EOF
cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STANDIN_CALLS"
case $STANDIN_APT in
  fail) echo "E: stand-in apt-get refuses" >&2 && exit 100 ;;
  nothing) exit 0 ;;
esac
[[ $1 == install ]] || exit 0
for p in "${@:2}"; do
  [[ $p == -* ]] || sed -i "/^$p /d; \$a $p amd64 install ok installed" "$STANDIN_DB"
done
EOF
cat >"$bin/sudo" <<'EOF'
#!/bin/sh
echo "sudo $*" >>"$STANDIN_CALLS"
exit 1
EOF
chmod +x "$bin"/*

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
fail() { fail_case "$case_name" "$out" "$@"; }

# A fresh case: an empty /run/lock and scratch TMPDIR, every package installed but for the lines
# given for cmake (read from stdin).
new_case() {
  case_name=$1
  dir=$scratch/case
  rm -rf "$dir" /run/lock/* /run/lock/.[!.]*
  mkdir -p "$dir/tmp"
  out=$dir/out
  : >"$dir/calls"
  : >"$out"
  cat >"$dir/db"
  echo "* amd64 install ok installed" >>"$dir/db"
}

# Becomes the bootstrap, bounded. A lock this test holds is not passed on: held by the bootstrap
# too, it would outlast its release here.
exec_bootstrap() {  # apt mode, wait bound
  [[ -z "${held:-}" ]] || exec {held}>&-
  exec env PATH="$bin:$PATH" TMPDIR="$dir/tmp" STANDIN_DB="$dir/db" STANDIN_CALLS="$dir/calls" \
    STANDIN_APT="$1" KAV_BOOTSTRAP_WAIT="$2" timeout 20 bash "$scripts/bootstrap.sh"
}

# Runs the bootstrap; sets rc and took (milliseconds).
bootstrap() {  # apt mode, wait bound
  local started=${EPOCHREALTIME/./}
  rc=0
  (exec_bootstrap "$@") >"$out" 2>&1 || rc=$?
  took=$(((${EPOCHREALTIME/./} - started) / 1000))
}

# What dpkg says of cmake, and whether apt is asked for it: a package counts as installed when
# any instance of it is, whatever its selection. apt, when asked, is asked for cmake alone.
package_cases=(
  # name | cmake's instances (;-separated) | apt stand-in | exit | apt asked for cmake
  "installed|cmake amd64 install ok installed|fail|0|no"
  "held|cmake amd64 hold ok installed|fail|0|no"
  "installed for two architectures|cmake amd64 install ok installed;cmake i386 install ok installed|fail|0|no"
  "held, for two architectures|cmake amd64 hold ok installed;cmake i386 hold ok installed|fail|0|no"
  "installed for one of two architectures|cmake i386 deinstall ok config-files;cmake amd64 install ok installed|fail|0|no"
  "only its configuration left|cmake amd64 deinstall ok config-files|install|0|yes"
  "known but not installed|cmake amd64 unknown ok not-installed|install|0|yes"
  "half installed|cmake amd64 install reinstreq half-installed|install|0|yes"
  "unknown to dpkg|cmake none|install|0|yes"
  "still missing after apt|cmake amd64 unknown ok not-installed|nothing|1|yes"
)
asked="apt-get update -qq
apt-get install -y -q --no-install-recommends cmake"
for entry in "${package_cases[@]}"; do
  IFS='|' read -r name instances apt want_rc want_asked <<<"$entry"
  new_case "package $name" < <(tr ';' '\n' <<<"$instances")
  bootstrap "$apt" 5
  [[ $rc -eq $want_rc ]] || fail "exit $rc, not $want_rc"
  want_calls=""
  [[ $want_asked == no ]] || want_calls=$asked
  [[ "$(cat "$dir/calls")" == "$want_calls" ]] || fail "apt calls: '$(cat "$dir/calls")'"
done

# Whatever stands at /run/lock's lock name, a bootstrap that has cmake to install neither waits
# for it nor takes it for its lock: it takes the turn in TMPDIR instead.
lock=/run/lock/kav-bootstrap.lock
odd_lock_cases=(
  "a FIFO|mkfifo $lock"
  "a folder|mkdir $lock"
  "a link to a FIFO|mkfifo \$dir/fifo && ln -s \$dir/fifo $lock"
  "a link to a regular file|touch \$dir/file && ln -s \$dir/file $lock"
  "a device|mknod $lock c 1 3"
)
for entry in "${odd_lock_cases[@]}"; do
  IFS='|' read -r name plant <<<"$entry"
  new_case "lock name taken by $name" <<<"cmake amd64 unknown ok not-installed"
  eval "$plant"
  before=$(stat -c %F "$lock")
  bootstrap install 5
  echo "$case_name: exit $rc after $took ms"
  [[ $rc -eq 0 ]] || fail "exit $rc, not 0"
  [[ -f "$dir/tmp/kav-bootstrap.lock" && ! -L "$dir/tmp/kav-bootstrap.lock" ]] ||
    fail "no lock file in TMPDIR"
  [[ "$(stat -c %F "$lock")" == "$before" ]] || fail "the lock name changed from $before"
  [[ "$(tail -n1 "$dir/calls")" == "apt-get install -y -q --no-install-recommends cmake" ]] ||
    fail "apt did not install cmake"
done

new_case "FIFOs at both lock names" <<<"cmake amd64 unknown ok not-installed"
mkfifo "$lock" "$dir/tmp/kav-bootstrap.lock"
bootstrap install 5
echo "$case_name: exit $rc after $took ms"
[[ $rc -eq 1 ]] || fail "exit $rc, not 1"
grep -q "cannot open a lock file" "$out" || fail "no message naming the lock"
[[ ! -s "$dir/calls" ]] || fail "apt ran"

# A lock another bootstrap holds is waited for, within the bound.
hold_lock() {
  exec {held}<>"$lock"
  flock -x "$held"
}
release_lock() {
  exec {held}>&-
  unset held
}

new_case "lock held past the bound" <<<"cmake amd64 unknown ok not-installed"
hold_lock
bootstrap install 1
release_lock
echo "$case_name: exit $rc after $took ms"
[[ $rc -eq 1 ]] || fail "exit $rc, not 1"
grep -q "gave up after 1 s waiting for another bootstrap" "$out" || fail "no message on the wait"
[[ ! -s "$dir/calls" ]] || fail "apt ran"

# Two at once take turns: the later finds what the earlier installed, and asks apt for nothing.
new_case "lock held, then released with cmake installed" <<<"cmake amd64 unknown ok not-installed"
hold_lock
(exec_bootstrap install 20) >"$out" 2>&1 &
holder=$!
deadline=$((SECONDS + 15))
until grep -q "waiting up to" "$out" || ((SECONDS > deadline)); do sleep 0.05; done
grep -q "waiting up to" "$out" || fail "did not wait for the held lock"
sed -i 's/^cmake .*/cmake amd64 install ok installed/' "$dir/db"
release_lock
rc=0
wait "$holder" || rc=$?
holder=""
[[ $rc -eq 0 ]] || fail "exit $rc, not 0"
grep -q "another bootstrap installed what was missing" "$out" ||
  fail "the later bootstrap did not find cmake installed"
[[ ! -s "$dir/calls" ]] || fail "apt ran"

finish_checks bootstrap
