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
holder=""    # a background bootstrap, ended on exit
switcher=""  # another user's process switching names, ended on exit
cleanup() {
  [[ -z "$holder" ]] || kill "$holder" 2>/dev/null || true
  [[ -z "$switcher" ]] || kill "$switcher" 2>/dev/null || true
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
run_as=()  # a command that runs the bootstrap as another user
exec_bootstrap() {  # apt mode, wait bound
  [[ -z "${held:-}" ]] || exec {held}>&-
  exec "${run_as[@]}" env PATH="$bin:$PATH" TMPDIR="$dir/tmp" STANDIN_DB="$dir/db" \
    STANDIN_CALLS="$dir/calls" STANDIN_APT="$1" KAV_BOOTSTRAP_WAIT="$2" timeout 20 \
    bash "$scripts/bootstrap.sh"
}

# Another user, and the case's folders opened to it: it may reach them and write in TMPDIR, as in
# /run/lock.
as_another_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
let_another_user_in() {
  chmod 0711 "$scratch" "$dir"
  chmod 1777 "$dir/tmp"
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

# Whatever stands at the name of root's lock folder in /run/lock, a bootstrap that has cmake to
# install neither waits for it nor takes it, and makes nothing in it or through it: it takes its
# turn in TMPDIR instead.
lock_dir=/run/lock/kav-bootstrap-0
lock=$lock_dir/kav-bootstrap.lock
odd_lock_cases=(
  "a FIFO|mkfifo $lock_dir"
  "a regular file|touch $lock_dir"
  "a device|mknod $lock_dir c 1 3"
  "a link to a folder of root's|mkdir \$dir/elsewhere && ln -s \$dir/elsewhere $lock_dir"
  "a folder of another user's|mkdir $lock_dir && chown 65534 $lock_dir"
  "a folder of root's that others may write|mkdir -m 0777 $lock_dir"
)
for entry in "${odd_lock_cases[@]}"; do
  IFS='|' read -r name plant <<<"$entry"
  new_case "lock folder's name taken by $name" <<<"cmake amd64 unknown ok not-installed"
  eval "$plant"
  before=$(stat -c '%F %U %a' "$lock_dir")
  bootstrap install 5
  echo "$case_name: exit $rc after $took ms"
  [[ $rc -eq 0 ]] || fail "exit $rc, not 0"
  [[ -f "$dir/tmp/kav-bootstrap-0/kav-bootstrap.lock" ]] || fail "no lock file in TMPDIR"
  [[ "$(stat -c '%F %U %a' "$lock_dir")" == "$before" ]] || fail "the name changed from $before"
  [[ ! -e "$lock" ]] || fail "a lock file was made at $lock"
  grep -qF "passing over $lock_dir" "$out" || fail "no message passing over $lock_dir"
  [[ "$(tail -n1 "$dir/calls")" == "apt-get install -y -q --no-install-recommends cmake" ]] ||
    fail "apt did not install cmake"
done

# No place will do: /run/lock's name taken, and a TMPDIR where anyone may rename what another
# made.
new_case "no usable place" <<<"cmake amd64 unknown ok not-installed"
mkfifo "$lock_dir"
chmod 0777 "$dir/tmp"
bootstrap install 5
echo "$case_name: exit $rc after $took ms"
[[ $rc -eq 1 ]] || fail "exit $rc, not 1"
grep -qF "passing over $dir/tmp: others may rename what is in it" "$out" ||
  fail "no message passing over TMPDIR"
grep -q "cannot keep a lock" "$out" || fail "no message on the lock"
[[ -z "$(ls -A "$dir/tmp")" ]] || fail "something was made in TMPDIR"
[[ ! -s "$dir/calls" ]] || fail "apt ran"

# Another user's bootstrap keeps its lock in a folder of its own, and does not wait for root's.
new_case "as another user, with root's lock held" <<<"cmake amd64 unknown ok not-installed"
let_another_user_in
chmod 0644 "$dir/db"
chmod 0666 "$dir/calls"
mkdir -m 0700 "$lock_dir"
exec {held}<>"$lock"
flock -x "$held"
run_as=("${as_another_user[@]}")
bootstrap install 5
run_as=()
exec {held}>&-
unset held
echo "$case_name: exit $rc after $took ms"
[[ "$(stat -c '%U %a' /run/lock/kav-bootstrap-65534)" == "nobody 700" ]] ||
  fail "no folder of its own: $(stat -c '%U %a' /run/lock/kav-bootstrap-65534)"
grep -q "^sudo env .* apt-get update" "$dir/calls" || fail "did not go on to apt through sudo"

# A lock another bootstrap of root's holds is waited for, within the bound.
hold_lock() {
  mkdir -m 0700 "$lock_dir"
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

# Another user keeps switching each name the lock may stand at, in both places, between a file
# of theirs and a link into a folder only root may write: a lock file's name to a name there, a
# lock folder's name to that folder itself. However the runs fall, a bootstrap as root makes
# nothing there, and ends.
race_runs=60
new_case "another user switching the lock's names, $race_runs runs" \
  <<<"cmake amd64 unknown ok not-installed"
target=$dir/target
mkdir -m 0755 "$target"
let_another_user_in
names=(kav-bootstrap.lock kav-bootstrap-0)
"${as_another_user[@]}" perl -e '
  my ($target, @places) = @ARGV;
  my %link = ("kav-bootstrap.lock" => "$target/made-through-a-link", "kav-bootstrap-0" => $target);
  while (1) {
    for my $place (@places) {
      for my $name (keys %link) {
        open(my $file, ">", "$place/.file-$name") and close($file);
        rename("$place/.file-$name", "$place/$name");
        symlink($link{$name}, "$place/.link-$name");
        rename("$place/.link-$name", "$place/$name");
      }
    }
  }' "$target" /run/lock "$dir/tmp" &
switcher=$!
deadline=$((SECONDS + 10))
for place in /run/lock "$dir/tmp"; do
  for name in "${names[@]}"; do
    until [[ -L "$place/$name" || -e "$place/$name" ]] || ((SECONDS > deadline)); do sleep 0.01; done
  done
done
made=0
rcs=()
for ((run = 1; run <= race_runs; run++)); do
  bootstrap nothing 5
  [[ $rc -eq 0 || $rc -eq 1 ]] || rcs+=("run $run: exit $rc after $took ms")
  if [[ -n "$(ls -A "$target")" ]]; then
    made=$((made + 1))
    rm -f "$target"/* "$target"/.[!.]*
  fi
done
kill "$switcher"
wait "$switcher" 2>/dev/null || true
switcher=""
echo "$case_name: files made through a link in $made of $race_runs runs"
[[ $made -eq 0 ]] || fail "files made through a link in $made of $race_runs runs"
[[ ${#rcs[@]} -eq 0 ]] || fail "${rcs[*]}"

finish_checks bootstrap
