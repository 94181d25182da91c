#!/usr/bin/env bash
# pkunzip -t against Info-ZIP's unzip -tq on one zip of about 200 MB (random members stored,
# text members deflated, large and small). The archive is made once and kept under the build
# directory. Prints both wall times and the ratio pkunzip / unzip (goal: at most 0.7).
set -euo pipefail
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
src = sys.argv[1]
rng = random.Random(1989)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
         for _ in range(5000)]
def text(n):
    out, size = [], 0
    while size < n:
        line = ' '.join(rng.choice(words) for _ in range(rng.randint(4, 14))) + '\r\n'
        out.append(line); size += len(line)
    return ''.join(out).encode()[:n]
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
t_pk=$(UPSIEVE_DRIVES="Z=$cache" best "$pkunzip" -t 'Z:\BENCH.ZIP')
t_un=$(best unzip -tq "$archive")
ratio=$(awk -v a="$t_pk" -v b="$t_un" 'BEGIN { printf "%.2f", a / b }')
echo "archive: $archive (${size} MB)"
echo "pkunzip -t : ${t_pk} s"
echo "unzip -tq  : ${t_un} s"
echo "ratio      : ${ratio} (goal <= 0.70)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 0.70) }'
