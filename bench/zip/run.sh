#!/usr/bin/env bash
# pkunzip and pkzip against Info-ZIP, in one run:
#   on one zip of about 200 MB (random members stored, text members deflated, large and small),
#   made once and kept under the build directory: pkunzip -t against unzip -tq (goal: at most
#   0.2), pkzip -d, -a and -z against zip -d, zip and zip -z, median of five runs, each timing
#   the copy of the archive it changes and the change, as a check does (goal: at most 0.75);
#   the same on a zip of 60,000 small deflated members (goals: -t at most 1.0, the changes at
#   most 0.75), and the peak resident memory of pkunzip -t on it against unzip's (goal: at most
#   3.0);
#   an upload of 920 KB holding seven names of 65,534 bytes, "\xb0/" nested: pkunzip -t
#   against unzip -tq (goal: at most 10);
#   pkzip -a of a 1 GiB insert: resident memory against zip's (goal: at most 32 MB, whatever
#   the insert's size), and the time against zip's (shown),
# and pkunzip -o on archives of 5,000, 20,000 and 60,000 empty members in as many directories,
# whose time per member must not grow with their number (goal: the largest at most 2.0 times
# the smallest per member).
set -euo pipefail
# The benchmarks' shared Python helpers (textgen.py) lie in bench/.
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"
build=$(cd "${1:-build}" && pwd)
pkunzip="$build/bin/pkunzip"
[ -x "$pkunzip" ] || { echo "no $pkunzip: build first" >&2; exit 1; }
command -v zip >/dev/null && command -v unzip >/dev/null || { echo "needs zip and unzip" >&2; exit 1; }

cache="$build/bench-cache/zip"
archive="$cache/BENCH.ZIP"
if [ ! -f "$archive" ]; then
  mkdir -p "$cache"
  src=$(mktemp -d "$cache/src.XXXXXX")
  python3 - "$src" <<'PY'
import os, random, sys
import textgen
src = sys.argv[1]
rng = random.Random(1989)
text = textgen.text_maker(rng, 5000)
os.makedirs(os.path.join(src, 'small'))
for i in range(16):                        # incompressible: zip stores these
    with open(os.path.join(src, 'rand%02d.bin' % i), 'wb') as f:
        f.write(rng.randbytes(6 << 20))
block = text(8 << 20)
for i in range(25):                        # text: deflated
    with open(os.path.join(src, 'text%02d.txt' % i), 'wb') as f:
        f.write(block[i * 1000:] + block[:i * 1000])
for i in range(2000):                      # many small members
    with open(os.path.join(src, 'small', 'f%04d.txt' % i), 'wb') as f:
        f.write(text(rng.randint(200, 8000)))
PY
  (cd "$src" && zip -q -r -X "$archive.part" .)
  mv "$archive.part" "$archive"
  rm -rf "$src"
fi

now() { date +%s.%N; }
best() {  # best wall time of two runs of the command
  local b="" t0 t1 d
  for _ in 1 2; do
    t0=$(now); "$@" >/dev/null; t1=$(now)
    d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$b" ] || awk -v d="$d" -v b="$b" 'BEGIN { exit !(d < b) }'; then b=$d; fi
  done
  echo "$b"
}

cat "$archive" >/dev/null  # both runs start from a warm page cache
size=$(du -m "$archive" | cut -f1)
status=0
ratio_line() {  # name, our time, their time, goal
  local r
  r=$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')
  printf '%-22s %8s s  %-16s %8s s  ratio %s (goal <= %s)\n' "$1" "$2" "$5" "$3" "$r" "$4"
  awk -v r="$r" -v g="$4" 'BEGIN { exit !(r <= g) }' || status=1
}

t_pk=$(UPSIEVE_DRIVES="Z=$cache" best "$pkunzip" -t 'Z:\BENCH.ZIP')
t_un=$(best unzip -tq "$archive")
echo "archive: $archive (${size} MB)"
ratio_line "pkunzip -t" "$t_pk" "$t_un" 0.20 "unzip -tq"

# The changes run on a fresh copy of the archive each time, and the copy is timed with the
# change on both sides.
pkzip="$build/bin/pkzip"
work="$cache/work"
mkdir -p "$work"
printf 'Visit THE BOARD, 24 hours a day\r\n' >"$work/comment.txt"
printf 'the board insert\r\n' >"$work/insert.txt"
median_fresh() {  # median wall time of five runs of copy and command, each on a fresh W.ZIP
  local t0 t1 times=()
  for _ in 1 2 3 4 5; do
    rm -f "$work/W.ZIP"; sync -f "$work" 2>/dev/null || true
    t0=$(now); cp "$archive" "$work/W.ZIP"; "$@" >/dev/null; t1=$(now)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}
in_work() { (cd "$work" && "$@"); }
with_input() { local f=$1; shift; "$@" <"$f"; }
export UPSIEVE_DRIVES="Z=$work"
t_pk=$(median_fresh "$pkzip" -d 'Z:\W.ZIP' text03.txt f0001.txt)
t_iz=$(median_fresh in_work zip -q -d W.ZIP text03.txt small/f0001.txt)
ratio_line "pkzip -d" "$t_pk" "$t_iz" 0.75 "zip -d"
t_pk=$(median_fresh "$pkzip" -a 'Z:\W.ZIP' 'Z:\insert.txt')
t_iz=$(median_fresh in_work zip -q W.ZIP insert.txt)
ratio_line "pkzip -a" "$t_pk" "$t_iz" 0.75 "zip"
t_pk=$(median_fresh with_input "$work/comment.txt" "$pkzip" -z 'Z:\W.ZIP')
t_iz=$(median_fresh with_input "$work/comment.txt" in_work zip -q -z W.ZIP)
ratio_line "pkzip -z" "$t_pk" "$t_iz" 0.75 "zip -z"

# 60,000 small deflated members in one directory: the test, its memory and the changes.
small="$cache/SMALL60K.ZIP"
[ -f "$small" ] || python3 - "$small" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + '.part', 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(60000):
        z.writestr('small/f%05d.txt' % i, ('line %d of a small text file\r\n' % i) * (1 + i % 20))
PY
[ -f "$small" ] || mv "$small.part" "$small"
cat "$small" >/dev/null
export UPSIEVE_EXTRACT_FILES=100000
t_pk=$(UPSIEVE_DRIVES="Z=$cache" best "$pkunzip" -t 'Z:\SMALL60K.ZIP')
t_un=$(best unzip -tq "$small")
echo "archive: $small (60000 members)"
ratio_line "pkunzip -t" "$t_pk" "$t_un" 1.00 "unzip -tq"
peak() {  # peak resident memory in KB of the command
  /usr/bin/time -f '%M' -o "$cache/time.out" "$@" >/dev/null
  cat "$cache/time.out"
}
kb_pk=$(UPSIEVE_DRIVES="Z=$cache" peak "$pkunzip" -t 'Z:\SMALL60K.ZIP')
kb_un=$(peak unzip -tq "$small")
kb_ratio=$(awk -v a="$kb_pk" -v b="$kb_un" 'BEGIN { printf "%.2f", a / b }')
printf '%-22s %8s KB %-16s %8s KB ratio %s (goal <= 3.00)\n' "  resident" "$kb_pk" "unzip -tq" \
  "$kb_un" "$kb_ratio"
awk -v r="$kb_ratio" 'BEGIN { exit !(r <= 3.0) }' || status=1
archive="$small"
export UPSIEVE_DRIVES="Z=$work"
t_pk=$(median_fresh "$pkzip" -d 'Z:\W.ZIP' f00003.txt f00001.txt)
t_iz=$(median_fresh in_work zip -q -d W.ZIP small/f00003.txt small/f00001.txt)
ratio_line "pkzip -d" "$t_pk" "$t_iz" 0.75 "zip -d"
t_pk=$(median_fresh "$pkzip" -a 'Z:\W.ZIP' 'Z:\insert.txt')
t_iz=$(median_fresh in_work zip -q W.ZIP insert.txt)
ratio_line "pkzip -a" "$t_pk" "$t_iz" 0.75 "zip"
t_pk=$(median_fresh with_input "$work/comment.txt" "$pkzip" -z 'Z:\W.ZIP')
t_iz=$(median_fresh with_input "$work/comment.txt" in_work zip -q -z W.ZIP)
ratio_line "pkzip -z" "$t_pk" "$t_iz" 0.75 "zip -z"
unset UPSIEVE_EXTRACT_FILES

# Seven names of 65,534 bytes, each part one byte (code page 437's light shade) nested: the
# name checks cost time in proportion to the bytes of the names.
long="$cache/LONGNAME.ZIP"
[ -f "$long" ] || python3 - "$long" <<'PY'
import struct, sys, zlib
out, central = b'', b''
for i in range(7):
    name = b'\xb0/' * 32766 + b'\xb0' + bytes([ord('a') + i])
    data = b'member %d' % i
    crc = zlib.crc32(data)
    at = len(out)
    out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, crc, len(data), len(data),
                       len(name), 0) + name + data
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21, crc,
                           len(data), len(data), len(name), 0, 0, 0, 0, 0x20, at) + name
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 7, 7, len(central), len(out), 0)
open(sys.argv[1] + '.part', 'wb').write(out + central + end)
PY
[ -f "$long" ] || mv "$long.part" "$long"
t_pk=$(UPSIEVE_DRIVES="Z=$cache" best "$pkunzip" -t 'Z:\LONGNAME.ZIP')
t_un=$(best unzip -tq "$long")
echo "archive: $long ($(du -k "$long" | cut -f1) KB)"
ratio_line "pkunzip -t" "$t_pk" "$t_un" 10 "unzip -tq"
archive="$cache/BENCH.ZIP"
export UPSIEVE_DRIVES="Z=$work"

# A 1 GiB insert (text, so deflate works on every byte) added to a small archive: pkzip reads
# it a piece at a time, so its resident memory is what it is for a small one.
big="$cache/BIG.TXT"
if [ ! -f "$big" ]; then
  python3 - "$big.part" <<'PY'
import random, sys
import textgen
rng = random.Random(1991)
block = textgen.text_maker(rng, 5000)(8 << 20)
with open(sys.argv[1], 'wb') as f:
    for i in range(128):
        f.write(block[i * 4096:] + block[:i * 4096])
PY
  mv "$big.part" "$big"
fi
ln -f "$big" "$work/BIG.TXT"  # one file on the one disk, under the drive pkzip sees
resident() {  # "SECONDS KB": wall time and peak resident memory of the command on a fresh S.ZIP
  printf 'a\r\n' >"$work/a.txt"
  rm -f "$work/S.ZIP"; (cd "$work" && zip -q -X S.ZIP a.txt)
  /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" >/dev/null
  cat "$work/time.out"
}
read -r t_pk kb_pk < <(resident "$pkzip" -a 'Z:\S.ZIP' 'Z:\BIG.TXT')
read -r t_iz kb_iz < <(resident env -C "$work" zip -q S.ZIP BIG.TXT)
printf '%-22s %8s s  %-16s %8s s  ratio %s (shown)\n' "pkzip -a 1 GiB insert" "$t_pk" "zip" "$t_iz" \
  "$(awk -v a="$t_pk" -v b="$t_iz" 'BEGIN { printf "%.2f", a / b }')"
printf '%-22s %8s KB %-16s %8s KB (goal <= 32768 KB)\n' "  resident" "$kb_pk" "zip" "$kb_iz"
[ "$kb_pk" -le 32768 ] || status=1
unset UPSIEVE_DRIVES
rm -f "$work/W.ZIP" "$work/S.ZIP" "$work/BIG.TXT" "$work/time.out"

# Extraction of many members of one base name: linear in their number.
per=()
for n in 5000 20000 60000; do
  many="$cache/M$n.ZIP"
  [ -f "$many" ] || python3 - "$many" "$n" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + '.part', 'w') as z:
    for i in range(int(sys.argv[2])):
        z.writestr('d%05d/x.txt' % i, '')
PY
  [ -f "$many" ] || mv "$many.part" "$many"
  out="$cache/many-out"
  rm -rf "$out"; mkdir -p "$out"
  t0=$(now)
  UPSIEVE_DRIVES="Z=$cache" UPSIEVE_EXTRACT_FILES=100000 "$pkunzip" -o "Z:\\M$n.ZIP" 'Z:\many-out' >/dev/null
  t1=$(now)
  rm -rf "$out"
  t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  us=$(awk -v t="$t" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / n }')
  per+=("$us")
  printf 'pkunzip -o %5d members  %8s s  %s us a member\n' "$n" "$t" "$us"
done
growth=$(awk -v a="${per[0]}" -v b="${per[2]}" 'BEGIN { printf "%.2f", b / a }')
echo "time a member, 60000 against 5000: $growth (goal <= 2.00)"
awk -v r="$growth" 'BEGIN { exit !(r <= 2.0) }' || status=1
exit $status
