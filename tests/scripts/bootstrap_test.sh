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
# sudo notes its call too, and fails, or with $STANDIN_SUDO set to "run" notes its umask and runs
# its command as the same user.
#
# dpkg-query is a function, exported to the bootstrap's bash, which calls it once for each
# package in each of its three looks: started as a program each time, it took nearly half of a
# run's time. A program of its name runs the same function for any caller that starts one.
dpkg-query() {
  local IFS=$' \t\n' format="" status=0 name listed found n arch want eflag state rest out field
  while (($#)); do
    case $1 in
      -W | --show) ;;
      -f | --showformat) format=$2 && shift ;;
      -f=* | --showformat=*) format=${1#*=} ;;
      -*) echo "dpkg-query stand-in: option $1 not modelled" >&2 && return 2 ;;
      *) break ;;
    esac
    shift
  done
  for name in "$@"; do
    listed="*"
    while read -r n _; do
      [[ $n != "$name" ]] || listed=$name
    done <"$STANDIN_DB"
    found=""
    while read -r n arch want eflag state; do
      [[ $n == "$listed" && $arch != none ]] || continue
      rest=$format out=""
      while [[ $rest == *'${'*'}'* ]]; do
        out+=${rest%%'${'*}
        rest=${rest#*'${'}
        field=${rest%%'}'*}
        rest=${rest#*'}'}
        case $field in
          Package) out+=$name ;;
          Architecture) out+=$arch ;;
          Status) out+="$want $eflag $state" ;;
          db:Status-Want) out+=$want ;;
          db:Status-Eflag) out+=$eflag ;;
          db:Status-Status) out+=$state ;;
          *) echo "dpkg-query stand-in: field $field not modelled" >&2 && return 2 ;;
        esac
      done
      printf '%b' "$out$rest"
      found=1
    done <"$STANDIN_DB"
    if [[ -z $found ]]; then
      echo "dpkg-query: no packages found matching $name" >&2
      status=1
    fi
  done
  return $status
}
export -f dpkg-query
bin=$scratch/bin
mkdir -p "$bin"
cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
if ! declare -F dpkg-query >/dev/null; then
  echo "dpkg-query stand-in: started without the function it runs" >&2
  exit 2
fi
dpkg-query "$@"
EOF
cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STANDIN_CALLS"
case $STANDIN_APT in
  fail) echo "E: stand-in apt-get refuses" >&2 && exit 100 ;;
  nothing) exit 0 ;;
esac
[[ $1 == install ]] || exit 0
# (The line is dropped and added in two steps: sed's $a is never reached when the line dropped is
# the last.)
for p in "${@:2}"; do
  [[ $p != -* ]] || continue
  sed -i "/^$p /d" "$STANDIN_DB"
  echo "$p amd64 install ok installed" >>"$STANDIN_DB"
done
EOF
cat >"$bin/sudo" <<'EOF'
#!/bin/sh
echo "sudo $*" >>"$STANDIN_CALLS"
[ "$STANDIN_SUDO" = run ] || exit 1
echo "umask $(umask)" >>"$STANDIN_CALLS"
exec "$@"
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

# Becomes the bootstrap, bounded against a hang only: on a machine loaded by several CI runs at
# once a case takes several times what it takes alone. A lock this test holds is not passed on:
# held by the bootstrap too, it would outlast its release here.
run_as=()       # a command that runs the bootstrap as another user
sudo_mode=fail  # what the sudo stand-in does: fail, or run its command
run_umask=""    # the umask the bootstrap runs under, when not this test's
exec_bootstrap() {  # apt mode, wait bound
  [[ -z "${held:-}" ]] || exec {held}>&-
  [[ -z "$run_umask" ]] || umask "$run_umask"
  exec "${run_as[@]}" env PATH="$bin:$PATH" TMPDIR="$dir/tmp" STANDIN_DB="$dir/db" \
    STANDIN_CALLS="$dir/calls" STANDIN_APT="$1" STANDIN_SUDO="$sudo_mode" \
    KAV_BOOTSTRAP_WAIT="$2" timeout 120 bash "$scripts/bootstrap.sh"
}

# Another user, and the case's folders opened to it: it may reach them, write in TMPDIR, as in
# /run/lock, read the stand-ins' db and note its calls.
as_another_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
let_another_user_in() {
  chmod 0711 "$scratch" "$dir"
  chmod 1777 "$dir/tmp"
  chmod 0644 "$dir/db"
  chmod 0666 "$dir/calls"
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

# Where a call fails on a place, the place passed over is named with the system's reason: a user
# whose every place fails has nothing else to go on.
why_cases=(
  # name | what is planted | exit | what the output says
  "lock file's name taken by a folder|mkdir -m 0700 $lock_dir && mkdir $lock|0|passing over /run/lock: cannot open $lock: Is a directory"
  "TMPDIR missing|mkfifo $lock_dir && rmdir \$dir/tmp|1|passing over \$dir/tmp: cannot stat it: No such file or directory"
  "TMPDIR read-only|mkfifo $lock_dir && mount -t tmpfs -o ro,size=1m,mode=0755 kav-test-ro \$dir/tmp|1|passing over \$dir/tmp: cannot make \$dir/tmp/kav-bootstrap-0: Read-only file system"
)
for entry in "${why_cases[@]}"; do
  IFS='|' read -r name plant want_rc said <<<"$entry"
  new_case "$name" <<<"cmake amd64 unknown ok not-installed"
  eval "$plant"
  bootstrap install 5
  ! mountpoint -q "$dir/tmp" || umount "$dir/tmp"
  [[ $rc -eq $want_rc ]] || fail "exit $rc, not $want_rc"
  said=$(eval "echo \"$said\"")
  grep -qF "$said" "$out" || fail "no message '$said'"
done

# Another user's bootstrap keeps its lock in a folder of its own, and does not wait for root's.
new_case "as another user, with root's lock held" <<<"cmake amd64 unknown ok not-installed"
let_another_user_in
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

# An ordinary user's bootstrap, whose sudo runs apt as that user, under whatever umask the user
# keeps: the files it makes for itself, the lock file and the one for apt's errors, are ones it
# can use, and use again in a later run, while apt runs under the user's umask; a lock file that
# an older run left unwritable does not stop the next. cmake is missing again before each run, so
# that each goes through apt.
user_lock_dir=/run/lock/kav-bootstrap-65534
user_lock=$user_lock_dir/kav-bootstrap.lock
user_cases=(
  # name | made beforehand, as that user | the umask of each run
  "under umask 0277 twice, then 0022 twice||0277 0277 0022 0022"
  "after an older run left its lock file at 0400|umask 0277 && mkdir -m 0700 $user_lock_dir && : >$user_lock|0022"
)
for entry in "${user_cases[@]}"; do
  IFS='|' read -r name plant umasks <<<"$entry"
  new_case "bootstrap as an ordinary user $name" <<<"cmake amd64 unknown ok not-installed"
  if ! "${as_another_user[@]}" true 2>/dev/null; then
    echo "$case_name: skipped: cannot run a command as another user here"
    continue
  fi
  let_another_user_in
  # The apt stand-in, run as that user, rewrites the db beside its calls.
  chown 65534 "$dir"
  [[ -z "$plant" ]] || "${as_another_user[@]}" sh -c "$plant"
  run_as=("${as_another_user[@]}")
  sudo_mode=run
  runs=0
  exited=0
  wrong=()
  for run_umask in $umasks; do
    sed -i 's/^cmake .*/cmake amd64 unknown ok not-installed/' "$dir/db"
    : >"$dir/calls"
    bootstrap install 5
    runs=$((runs + 1))
    { echo "--- run $runs, under umask $run_umask: exit $rc"; cat "$out"; } >>"$dir/runs"
    apt_umask=$(grep "^umask " "$dir/calls" | tail -n1 || true)
    lock_mode=$(stat -c '%a' "$user_lock" 2>&1 || true)
    if [[ $rc -ne 0 ]]; then
      wrong+=("run $runs: exit $rc")
    elif ! grep -q "^apt-get install .* cmake$" "$dir/calls"; then
      wrong+=("run $runs: apt did not install cmake")
    elif [[ $apt_umask != "umask $run_umask" ]]; then
      wrong+=("run $runs: apt ran under ${apt_umask:-no umask noted}")
    elif [[ $lock_mode != 600 ]]; then
      wrong+=("run $runs: the lock file: $lock_mode")
    fi
    [[ $rc -ne 0 ]] || exited=$((exited + 1))
  done
  run_as=()
  sudo_mode=fail
  run_umask=""
  out=$dir/runs
  echo "$case_name: $exited of $runs exit 0"
  for what in "${wrong[@]}"; do fail "$what"; done
  [[ -z "$(ls -A "$dir/tmp")" ]] || fail "left in TMPDIR: $(ls -A "$dir/tmp")"
done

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
(exec_bootstrap install 90) >"$out" 2>&1 &
holder=$!
deadline=$((SECONDS + 60))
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
deadline=$((SECONDS + 60))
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
