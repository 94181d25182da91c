#!/usr/bin/env bash
# A whole upload check, on a board with every setting in use, against two shell scripts:
#  - the same outside programs with the same arguments and redirections (the scan's line names
#    the extracted files and the upload, as the check's does): CPU time, user plus system of
#    every process of the run, for a zip of about 50 MB, as the ratio check / script (goal: at
#    most 1.1);
#  - the same steps as a sysop would script them with Info-ZIP and clamscan (unzip -tq,
#    unzip -o, clamscan with the same signatures and limits on the extracted files and the
#    upload, zip -z, zip -d, zip -g, rm -rf): the ratio check / pipeline for a zip of about
#    100 MB and for one of 1,000 small members (goal: at most 1.0 each);
#  rounds alternate which goes first; the median ratio counts, and the ratio of each side's
#  least time is shown beside it, as the figure least disturbed by other work on the machine;
#  - UPSIEVE's own peak memory (its process alone, not the programs it starts) for zips of
#    about 1 MB and 200 MB (goal: the same for both, within a fifth, under 8 MiB).
# Every scan checks in-process with the shipped test signatures, clamscan with the same.
# The check takes its real pauses (the banner's ten seconds); they cost no CPU time.
# Ends with 1 when a goal is missed.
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
for p in zip unzip clamscan; do
  command -v $p >/dev/null || { echo "needs $p" >&2; exit 1; }
done
db=$(cd "$(dirname "$0")/../../tools/scan/testdb" && pwd)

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

# make_many_zip NAME COUNT: a caller's zip of COUNT small members (text and programs) and
# another board's advertisement, made once.
make_many_zip() {
  local archive="$cache/$1" src
  [ -f "$archive" ] && return
  src=$(mktemp -d "$cache/src.XXXXXX")
  python3 - "$src" "$2" <<'PY'
import os, random, sys
import textgen
src, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1000)
text = textgen.text_maker(rng, 3000)
for i in range(count - 1):
    if i % 5 == 0:
        with open(os.path.join(src, 'F%04d.EXE' % i), 'wb') as f:
            f.write(rng.randbytes(rng.randint(500, 16000)))
    else:
        with open(os.path.join(src, 'F%04d.TXT' % i), 'wb') as f:
            f.write(text(rng.randint(200, 16000)))
with open(os.path.join(src, 'OTHER.AD'), 'wb') as f:
    f.write(b'Call THE OTHER BOARD today!\r\n')
PY
  (cd "$src" && zip -q -r -X "$archive.part" .)
  mv "$archive.part" "$archive"
  rm -rf "$src"
}

make_zip SMALL.ZIP 1
make_zip MEDIUM.ZIP 50
make_zip HUNDRED.ZIP 100
make_zip LARGE.ZIP 200
make_many_zip MANY.ZIP 1000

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
scan 'D:\uploads.bbs\BENCH.ZIP' 'D:\upsieve\*.*' /a /nomem /nopause >>upsieve.rpt || exit 5
pkzip -z 'D:\uploads.bbs\BENCH.ZIP' <comment.txt >/dev/null || exit 3
pkzip -d 'D:\uploads.bbs\BENCH.ZIP' '@D:\badfiles.lst'
pkzip -a 'D:\uploads.bbs\BENCH.ZIP' 'D:\bbsad.txt' >/dev/null || exit 3
slmail s mail -t SYSOP -f UPSIEVE -s UPLOAD REPORT '-xD:\upsieve.rpt' >/dev/null
echo 'Y ' >y.dat
treeax upsieve <y.dat
SH

# The same steps as a sysop would script them with Info-ZIP and clamscan, the same signatures
# and limits as scan's.
cat >"$work/infozip.sh" <<SH
mkdir upsieve 2>/dev/null
echo 'GUEST uploaded BENCH.ZIP ' >upsieve.rpt
echo '=========================== ZIP CRC CHECK ==============================  ' >>upsieve.rpt
unzip -tq uploads.bbs/BENCH.ZIP >>upsieve.rpt || exit 4
unzip -o -q uploads.bbs/BENCH.ZIP -d upsieve >/dev/null || exit 3
echo '========================== VIRUS SCAN REPORT ==============================  ' >>upsieve.rpt
clamscan -d '$db' --alert-encrypted --alert-encrypted-doc --alert-exceeds-max \
  --max-filesize=512M --max-scansize=2048M -r upsieve uploads.bbs/BENCH.ZIP >>upsieve.rpt || exit 5
zip -q -z uploads.bbs/BENCH.ZIP <comment.txt >/dev/null || exit 3
zip -q -d uploads.bbs/BENCH.ZIP '*.AD'
zip -q -j -g uploads.bbs/BENCH.ZIP bbsad.txt >/dev/null || exit 3
rm -rf upsieve
SH

# run_measured WHAT: runs the check (WHAT=check), the script (WHAT=script) or the Info-ZIP
# pipeline (WHAT=infozip) on the board and leaves "own_peak_kb N" and "cpu_seconds S" in
# $work/measure.txt.
run_measured() {
  local -a command
  case $1 in
    check) command=("$bin/upsieve" GUEST) ;;
    script) command=(bash "$work/check.sh") ;;
    *) command=(bash "$work/infozip.sh") ;;
  esac
  local rc=0
  (cd "$board" && env UPSIEVE_DRIVES="D=$board" COMSPEC="$bin/doscmd" PATH="$bin:$PATH" \
    UPSIEVE_CLAMD=none UPSIEVE_SCAN_DB="$db" \
    "$measure" "${command[@]}" </dev/null >"$work/screen.txt" 2>"$work/measure.txt") || rc=$?
  if [ "$1" = infozip ]; then
    # The listing whole first: grep -q ends early, and unzip would then die of SIGPIPE.
    local members
    members=$(unzip -Z1 "$board/uploads.bbs/BENCH.ZIP" || true)
    if [ "$rc" != 0 ] || [ -e "$board/upsieve" ] || ! grep -q 'Infected files: 0' "$board/upsieve.rpt" ||
      grep -q 'OTHER.AD' <<<"$members" || ! grep -q 'bbsad.txt' <<<"$members"; then
      echo "the Info-ZIP pipeline did not complete (exit code $rc)" >&2
      tail -n 5 "$board/upsieve.rpt" "$work/measure.txt" >&2 || true
      exit 1
    fi
    return
  fi
  if [ "$rc" != 0 ] || [ -e "$board/upsieve" ] ||
    ! grep -q 'Infected: *0' "$board/upsieve.rpt" || ! ls "$board"/mail/SYSOP/new/* >/dev/null 2>&1; then
    echo "the $1 did not complete (exit code $rc)" >&2
    tail -n 5 "$board/upsieve.rpt" "$work/measure.txt" >&2 || true
    exit 1
  fi
}
figure() { sed -n "s/^$1 //p" "$work/measure.txt"; }

status=0
megabytes() { awk -v n="$(stat -c %s "$cache/$1")" 'BEGIN { printf "%.1f", n / 1048576 }'; }
least() { printf '%s\n' "$@" | sort -n | head -1; }
# compare ZIP OTHER GOAL LABEL: ROUNDS rounds of the check against OTHER (script or infozip) on a
# fresh board holding ZIP; prints each round and the median ratio against GOAL.
compare() {
  local zip=$1 other=$2 goal=$3 label=$4 i what c s own median least_ratio
  local -a ratios=() checks=() others=()
  for ((i = 1; i <= rounds; i++)); do
    for what in $( ((i % 2)) && echo check "$other" || echo "$other" check); do
      new_board "$zip"
      run_measured "$what"
      if [ "$what" = check ]; then
        c=$(figure cpu_seconds)
        own=$(figure own_cpu_seconds)
      else
        s=$(figure cpu_seconds)
      fi
    done
    checks+=("$c")
    others+=("$s")
    ratios+=("$(awk -v c="$c" -v s="$s" 'BEGIN { printf "%.3f", c / s }')")
    echo "round $i: check $c s (upsieve itself $own s), $label $s s of CPU, ratio ${ratios[-1]}"
  done
  median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  least_ratio=$(awk -v c="$(least "${checks[@]}")" -v s="$(least "${others[@]}")" \
    'BEGIN { printf "%.3f", c / s }')
  echo "whole check / $label, CPU time (user + system, all processes), $(megabytes "$zip") MB zip" \
    "($(unzip -Z1 "$cache/$zip" | wc -l) entries): median ratio $median, ratio of the least times" \
    "$least_ratio (goal <= $goal)"
  awk -v r="$median" -v g="$goal" 'BEGIN { exit !(r <= g) }' || status=1
}

compare MEDIUM.ZIP script 1.1 "shell script"
compare HUNDRED.ZIP infozip 1.0 "Info-ZIP and clamscan"
compare MANY.ZIP infozip 1.0 "Info-ZIP and clamscan"

peaks=()
for z in SMALL.ZIP LARGE.ZIP; do
  new_board "$z"
  run_measured check
  peaks+=("$(figure own_peak_kb)")
done
echo "upsieve's own peak memory: ${peaks[0]} KB for a $(megabytes SMALL.ZIP) MB zip," \
  "${peaks[1]} KB for a $(megabytes LARGE.ZIP) MB zip (goal: the same within a fifth, under 8192 KB)"
awk -v a="${peaks[0]}" -v b="${peaks[1]}" \
  'BEGIN { exit !(a > 0 && b > 0 && a < 8192 && b < 8192 && b <= 1.2 * a && a <= 1.2 * b) }' || status=1
exit $status
