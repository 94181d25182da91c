#!/usr/bin/env bash
# A whole upload check against a plain shell script that runs the same outside programs with
# the same arguments and redirections, on a board with every setting in use:
#  - CPU time, user plus system of every process of the run, for a zip of about 50 MB, as the
#    ratio check / script (goal: at most 1.1); rounds alternate which goes first; the median
#    ratio counts, and the ratio of each side's least time is shown beside it, as the figure
#    least disturbed by other work on the machine;
#  - UPSIEVE's own peak memory (its process alone, not the programs it starts) for zips of
#    about 1 MB and 200 MB (goal: the same for both, under 8 MiB).
# The check takes its real pauses (the banner's ten seconds); they cost no CPU time.
# Usage: bench/check/run.sh BUILD_DIR [ROUNDS]
set -euo pipefail
# The benchmarks' shared Python helpers (textgen.py) lie in bench/.
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
bin="$build/bin"
measure="$build/bench/check_measure"
for p in "$bin/upsieve" "$bin/doscmd" "$measure"; do
  [ -x "$p" ] || { echo "no $p: build first" >&2; exit 1; }
done
command -v zip >/dev/null || { echo "needs zip" >&2; exit 1; }

cache="$build/bench-cache/check"
mkdir -p "$cache"

# make_zip NAME MEGABYTES: a caller's zip of about that size, made once: random members (zip
# stores them), text members (deflated), many small files, and another board's advertisement.
make_zip() {
  local archive="$cache/$1" src
  [ -f "$archive" ] && return
  src=$(mktemp -d "$cache/src.XXXXXX")
  python3 - "$src" "$2" <<'PY'
import os, random, sys
import textgen
src, megabytes = sys.argv[1], int(sys.argv[2])
rng = random.Random(2026)
text = textgen.text_maker(rng, 3000)
total = megabytes << 20
random_part, text_part = total * 57 // 100, total * 33 // 100
chunk = min(4 << 20, max(random_part // 4, 1))
for i in range(max(-(-random_part // chunk), 1)):
    with open(os.path.join(src, 'RAND%02d.BIN' % i), 'wb') as f:
        f.write(rng.randbytes(chunk))
# This text deflates to a little over a third, so three times as much goes in.
block = text(min(text_part * 3, 8 << 20))
count = max(text_part * 3 // len(block), 1)
for i in range(count):
    with open(os.path.join(src, 'TEXT%02d.TXT' % i), 'wb') as f:
        f.write(block[i * 997:] + block[:i * 997])
os.makedirs(os.path.join(src, 'DOCS'))
for i in range(min(megabytes * 4, 400)):
    with open(os.path.join(src, 'DOCS', 'F%04d.TXT' % i), 'wb') as f:
        f.write(text(rng.randint(200, 6000)))
with open(os.path.join(src, 'OTHER.AD'), 'wb') as f:
    f.write(b'Call THE OTHER BOARD today!\r\n')
PY
  (cd "$src" && zip -q -r -X "$archive.part" .)
  mv "$archive.part" "$archive"
  rm -rf "$src"
}

make_zip SMALL.ZIP 1
make_zip MEDIUM.ZIP 50
make_zip LARGE.ZIP 200

work=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
board="$work/board"

# new_board ZIP: a board (drive D:) holding a fresh copy of the upload.
new_board() {
  rm -rf "$board"
  mkdir -p "$board/uploads.bbs"
  cp "$cache/$1" "$board/uploads.bbs/BENCH.ZIP"
  printf 'Downloaded from THE BENCH BOARD\r\n' >"$board/comment.txt"
  printf '*.AD\r\n' >"$board/badfiles.lst"
  printf 'THE BENCH BOARD: files, mail and doors.\r\n' >"$board/bbsad.txt"
  printf 'SYSOP 100\r\nGUEST 20\r\n' >"$board/users.lst"
  printf 'D:\r\nD:\\comment.txt\r\nD:\\badfiles.lst\r\nD:\\bbsad.txt\r\n10\r\nSYSOP\r\n' \
    >"$board/upsieve.CFG"
  cat "$board/uploads.bbs/BENCH.ZIP" >/dev/null # both start from a warm page cache
}

# The same outside programs, arguments and redirections as the check's commands, in order.
cat >"$work/check.sh" <<'SH'
mkdir upsieve 2>/dev/null
echo 'GUEST uploaded BENCH.ZIP ' >upsieve.rpt
echo 'GUEST uploaded BENCH.ZIP ' >upsieve.rpt
echo '=========================== ZIP CRC CHECK ==============================  ' >>upsieve.rpt
pkunzip -t 'D:\uploads.bbs\BENCH.ZIP' 'D:\upsieve' >>upsieve.rpt || exit 4
pkunzip -o 'D:\uploads.bbs\BENCH.ZIP' 'D:\upsieve' >/dev/null || exit 3
echo '========================== VIRUS SCAN REPORT ==============================  ' >>upsieve.rpt
scan 'D:\upsieve\*.*' /a /nomem /nopause >>upsieve.rpt || exit 5
pkzip -z 'D:\uploads.bbs\BENCH.ZIP' <comment.txt >/dev/null || exit 3
pkzip -d 'D:\uploads.bbs\BENCH.ZIP' '@D:\badfiles.lst'
pkzip -a 'D:\uploads.bbs\BENCH.ZIP' 'D:\bbsad.txt' >/dev/null || exit 3
slmail s mail -t SYSOP -f UPSIEVE -s UPLOAD REPORT '-xD:\upsieve.rpt' >/dev/null
echo 'Y ' >y.dat
treeax upsieve <y.dat
SH

# run_measured WHAT: runs the check (WHAT=check) or the script (WHAT=script) on the board and
# leaves "own_peak_kb N" and "cpu_seconds S" in $work/measure.txt.
run_measured() {
  local -a command
  if [ "$1" = check ]; then command=("$bin/upsieve" GUEST); else command=(bash "$work/check.sh"); fi
  local rc=0
  (cd "$board" && env UPSIEVE_DRIVES="D=$board" COMSPEC="$bin/doscmd" PATH="$bin:$PATH" \
    "$measure" "${command[@]}" </dev/null >"$work/screen.txt" 2>"$work/measure.txt") || rc=$?
  if [ "$rc" != 0 ] || [ -e "$board/upsieve" ] ||
    ! grep -q 'Infected: *0' "$board/upsieve.rpt" || ! ls "$board"/mail/SYSOP/new/* >/dev/null 2>&1; then
    echo "the $1 did not complete (exit code $rc)" >&2
    tail -5 "$board/upsieve.rpt" "$work/measure.txt" >&2 || true
    exit 1
  fi
}
figure() { sed -n "s/^$1 //p" "$work/measure.txt"; }

ratios=()
checks=()
scripts=()
for ((i = 1; i <= rounds; i++)); do
  for what in $( ((i % 2)) && echo check script || echo script check); do
    new_board MEDIUM.ZIP
    run_measured "$what"
    if [ "$what" = check ]; then
      c=$(figure cpu_seconds)
      own=$(figure own_cpu_seconds)
    else
      s=$(figure cpu_seconds)
    fi
  done
  checks+=("$c")
  scripts+=("$s")
  ratios+=("$(awk -v c="$c" -v s="$s" 'BEGIN { printf "%.3f", c / s }')")
  echo "round $i: check $c s (upsieve itself $own s), script $s s of CPU, ratio ${ratios[-1]}"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
megabytes() { awk -v n="$(stat -c %s "$cache/$1")" 'BEGIN { printf "%.1f", n / 1048576 }'; }
medium_mb=$(megabytes MEDIUM.ZIP)
least() { printf '%s\n' "$@" | sort -n | head -1; }
least_ratio=$(awk -v c="$(least "${checks[@]}")" -v s="$(least "${scripts[@]}")" \
  'BEGIN { printf "%.3f", c / s }')
echo "whole check / shell script, CPU time (user + system, all processes), ${medium_mb} MB zip:" \
  "median ratio $median, ratio of the least times $least_ratio (goal <= 1.1)"

peaks=()
for z in SMALL.ZIP LARGE.ZIP; do
  new_board "$z"
  run_measured check
  peaks+=("$(figure own_peak_kb)")
done
echo "upsieve's own peak memory: ${peaks[0]} KB for a $(megabytes SMALL.ZIP) MB zip," \
  "${peaks[1]} KB for a $(megabytes LARGE.ZIP) MB zip (goal: the same, under 8192 KB)"
