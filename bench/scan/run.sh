#!/usr/bin/env bash
# scan against clamscan with the same database on the same files: Debian's clamav-testfiles
# (when installed), an EICAR file, about 100 MB of generated files (random data, text, a zip of
# text) in one flat directory. Both get the same alerts for encrypted and over-limit content.
# Both drive the same libclamav engine; scan checks several files at a time, clamscan one. Each
# command runs three times, interleaved, and its best wall time counts. Prints both times and
# the ratio scan / clamscan (goal: at most 1.0).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
scan="$build/bin/scan"
[ -x "$scan" ] || { echo "no $scan: build first" >&2; exit 1; }
command -v clamscan >/dev/null || { echo "needs clamscan" >&2; exit 1; }

cache="$build/bench-cache/scan"
files="$cache/files"
db="$cache/db"
if [ ! -f "$cache/.made" ]; then
  rm -rf "$cache"
  mkdir -p "$files" "$db"
  # The shipped EICAR line and one for the test program of clamav-testfiles.
  cat "$(dirname "$0")/../../tools/scan/testdb/"*.ndb > "$db/bench.ndb"
  echo 'ClamAV-Test-File:0:*:bb7110400033c050508bf3535350b02940300466ac79f9ba3100780dad50ff66700e1fbe3100e9e5ffb409cd21b44ccd21' >> "$db/bench.ndb"
  [ -d /usr/share/clamav-testfiles ] && cp /usr/share/clamav-testfiles/* "$files/"
  python3 - "$files" <<'PY'
import os, random, sys
out = sys.argv[1]
rng = random.Random(1994)
with open(os.path.join(out, 'EICAR.COM'), 'w') as f:
    f.write('X5O!P%@AP[4\\PZX54(P^)7CC)7}$' + 'EICAR-STANDARD-ANTIVIRUS-' + 'TEST-FILE!$H+H*')
for i in range(16):
    with open(os.path.join(out, 'RAND%02d.BIN' % i), 'wb') as f:
        f.write(rng.randbytes(4 << 20))
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
         for _ in range(5000)]
def text(n):
    parts, size = [], 0
    while size < n:
        line = ' '.join(rng.choice(words) for _ in range(rng.randint(4, 14))) + '\r\n'
        parts.append(line); size += len(line)
    return ''.join(parts).encode()[:n]
for i in range(12):
    with open(os.path.join(out, 'TEXT%02d.TXT' % i), 'wb') as f:
        f.write(text(2 << 20))
PY
  (cd "$files" && zip -q -X TEXT.ZIP TEXT0*.TXT)
  touch "$cache/.made"
fi

now() { date +%s.%N; }
timed() {  # wall time of one run; the exit code (1: infected) does not matter here
  local t0 t1
  t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b < a) print b; else print a }'; }

cat "$files"/* >/dev/null  # both runs start from a warm page cache
size=$(du -sm "$files" | cut -f1)
count=$(find "$files" -maxdepth 1 -type f | wc -l)
t_scan="" t_clam=""
for _ in 1 2 3; do
  t=$(UPSIEVE_DRIVES="Z=$files" UPSIEVE_SCAN_DB="$db" timed "$scan" 'Z:\*.*' /a /nomem /nopause)
  t_scan=$(min "$t_scan" "$t")
  t=$(timed clamscan --no-summary -d "$db" --alert-encrypted --alert-exceeds-max "$files")
  t_clam=$(min "$t_clam" "$t")
done
ratio=$(awk -v a="$t_scan" -v b="$t_clam" 'BEGIN { printf "%.2f", a / b }')
echo "files   : $files ($count files, ${size} MB)"
echo "scan    : ${t_scan} s"
echo "clamscan: ${t_clam} s"
echo "ratio   : ${ratio} (goal <= 1.00)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.00) }'
