#!/usr/bin/env bash
# pkzip killed (SIGKILL) at points spread over the whole of a comment change, a member deletion
# and an add: afterwards the archive is either exactly the old one or completely the changed
# one, passes unzip -t and has no file beside it; the next pkzip run does the change and leaves
# no temporary behind.
# With strace the kill lands on chosen system calls (every few calls of a normal run, so every
# stage of the change is hit); without it, after a delay drawn at random (the seed is printed).
# Usage: kill_pkzip.sh BIN
set -euo pipefail
bin=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$tmp"
export UPSIEVE_DRIVES="D=$tmp"
mkdir -p up files

head -c 400000 /dev/urandom >files/data.bin
seq 1 60000 >files/numbers.txt
printf 'Call THE OTHER BOARD\r\n' >files/other.ad
printf 'Visit OUR BOARD\r\n' >comment.txt
printf '*.AD\r\n' >bad.lst
printf 'OUR BOARD file\r\n' >bbsad.txt
(cd files && zip -q -z ../orig.zip data.bin numbers.txt other.ad <<<"old comment")

# What an archive holds: its comment, and name, size and CRC of every member (unzip's listing
# without the line naming the archive).
summary() {
  { unzip -v "$1" && unzip -z "$1"; } 2>&1 | grep -v '^Archive:'
}

ops=(z d a)
declare -A cmd=(
  [z]="$bin/pkzip -z D:\\up\\FOO.ZIP"
  [d]="$bin/pkzip -d D:\\up\\FOO.ZIP @D:\\bad.lst"
  [a]="$bin/pkzip -a D:\\up\\FOO.ZIP D:\\bbsad.txt"
)
run_op() {  # run_op OP [prefix command...]: one pkzip run of OP, comment on standard input
  local op=$1
  shift
  "$@" ${cmd[$op]} <comment.txt >/dev/null 2>&1
}

use_strace=no
if [ "${KILL_USE_STRACE:-yes}" = yes ] && strace -qq -o /dev/null true 2>/dev/null; then use_strace=yes; fi
seed=${KILL_SEED:-$RANDOM}
RANDOM=$seed
echo "kill points: strace $use_strace, seed $seed"
# LeakSanitizer cannot run under a tracer; a sanitized build is traced without it.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

summary orig.zip >before.txt
kills=0
for op in "${ops[@]}"; do
  cp orig.zip up/FOO.ZIP
  run_op "$op" || fail "pkzip -$op failed on its own"
  summary up/FOO.ZIP >"after-$op.txt"
  cmp -s before.txt "after-$op.txt" && fail "pkzip -$op changed nothing"

  points=()
  if [ $use_strace = yes ]; then
    # The calls of a normal run, each as NAME:N (the Nth call of NAME); 25 spread evenly.
    cp orig.zip up/FOO.ZIP
    run_op "$op" strace -qq -o trace.txt
    mapfile -t points < <(sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' trace.txt |
      awk '{ n[$1]++; call[NR] = $1 ":" n[$1] } END { for (i = 1; i <= 25; i++) print call[int(i * NR / 25)] }')
  else
    for _ in $(seq 1 25); do points+=("$((RANDOM % 15))"); done  # milliseconds
  fi
  for point in "${points[@]}"; do
    cp orig.zip up/FOO.ZIP
    if [ $use_strace = yes ]; then
      { run_op "$op" strace -qq -o /dev/null -e "inject=${point%%:*}:signal=KILL:when=${point##*:}"; } 2>/dev/null || true
    else
      { run_op "$op" & } 2>/dev/null
      pid=$!
      sleep "0.0$(printf "%02d" "$point")"
      kill -KILL $pid 2>/dev/null || true
      wait $pid 2>/dev/null || true
    fi
    kills=$((kills + 1))
    unzip -tq up/FOO.ZIP >/dev/null 2>&1 || fail "pkzip -$op killed at $point: unzip -t fails"
    summary up/FOO.ZIP >now.txt
    if ! cmp -s now.txt before.txt && ! cmp -s now.txt "after-$op.txt"; then
      fail "pkzip -$op killed at $point: half changed: $(cat now.txt)"
    fi
    # No file beside the archive, whenever the kill came (an upload search would take one for
    # a second upload); what is left is a directory, which no such search counts.
    beside=$(find up -mindepth 1 -maxdepth 1 ! -type d ! -name FOO.ZIP)
    [ -z "$beside" ] || fail "pkzip -$op killed at $point left a file beside the archive: $beside"
    # The next run does the change and sweeps up what the killed one left; a deletion the
    # killed run had finished finds nothing more to delete, which pkzip -d tells by code 12.
    rc=0
    run_op "$op" || rc=$?
    [ $rc = 0 ] || { [ "$op" = d ] && [ $rc = 12 ]; } || fail "pkzip -$op after a kill at $point failed ($rc)"
    summary up/FOO.ZIP >now.txt
    cmp -s now.txt "after-$op.txt" || fail "pkzip -$op after a kill at $point: $(cat now.txt)"
    left=$(ls -A up | grep -v '^FOO.ZIP$' || true)
    [ -z "$left" ] || fail "pkzip -$op after a kill at $point left: $left"
  done
done
echo "$kills kills: every archive whole, old or new"
