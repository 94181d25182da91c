#!/usr/bin/env bash
# scan against clamscan, same database and limits, on small files that decode to a great deal:
#   COPIES.TZS   an lzma stream of 1.9 GB of zeros, five copies of it in a .tar.zst
#   ZSTD1000.ZIP a zip of 1,000 zstd members of 5.7 MB of zeros each
#   MARKS.BIN    900 gzip streams of 1 MB of zeros each behind junk, in a file of no format
#   LEVELS.TZS   four levels of .tar.zst around 400 MB of zeros
# Each file alone, one round. Goal for each: wall time at most 2 x clamscan's + 1 s, peak memory
# (the largest resident set of any one process, exact: clamscan ends on these within the
# sampler's 20 ms, so the summed PSS would read 0 for it) at most 2 x clamscan's + 64 MiB; the
# exit status is 1 when any misses it.
#   bench/scan/bombs.sh BUILD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
scan="$build/bin/scan"
[ -x "$scan" ] || { echo "no $scan: build first" >&2; exit 1; }
command -v clamscan >/dev/null || { echo "needs clamscan" >&2; exit 1; }
for tool in zstd xz gzip tar; do
  command -v $tool >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
measure() { python3 "$here/measure.py" "$@"; }

cache="$build/bench-cache/scan-bombs"
db="$cache/db"
if [ ! -f "$cache/.made" ]; then
  rm -rf "$cache"
  mkdir -p "$db" "$cache/work"
  cat "$here/../../tools/scan/testdb/"*.ndb > "$db/bench.ndb"
  work="$cache/work"
  for name in COPIES ZSTD1000 MARKS LEVELS; do mkdir -p "$cache/$name"; done
  head -c 1900000000 /dev/zero | xz --format=lzma -9 -c > "$work/z.lzma"
  for i in 1 2 3 4 5; do cp "$work/z.lzma" "$work/c$i.lzma"; done
  (cd "$work" && tar cf copies.tar c1.lzma c2.lzma c3.lzma c4.lzma c5.lzma)
  zstd -q -19 --long=27 "$work/copies.tar" -o "$cache/COPIES/COPIES.TZS"
  head -c 400000000 /dev/zero > "$work/l0"
  for i in 1 2 3 4; do
    (cd "$work" && tar cf "l$i.tar" "l$((i - 1))" && zstd -q -19 --long=27 "l$i.tar" -o "l$i" &&
       rm "l$i.tar" "l$((i - 1))")
  done
  mv "$work/l4" "$cache/LEVELS/LEVELS.TZS"
  python3 - "$cache" <<'PY'
import os, struct, subprocess, sys, zlib
out = sys.argv[1]
plain = b'\0' * 5_700_000
packed = subprocess.run(['zstd', '-q', '-19', '-c'], input=plain, capture_output=True,
                        check=True).stdout
crc = zlib.crc32(plain)
body, directory = bytearray(), bytearray()
for i in range(1000):
    name = b'm%04d.bin' % i
    offset = len(body)
    body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 0, 93, 0, 0, crc, len(packed),
                        len(plain), len(name), 0) + name + packed
    directory += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 63, 63, 0, 93, 0, 0, crc,
                             len(packed), len(plain), len(name), 0, 0, 0, 0, 0, offset) + name
start = len(body)
body += directory + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1000, 1000, len(directory),
                                start, 0)
with open(os.path.join(out, 'ZSTD1000', 'ZSTD1000.ZIP'), 'wb') as f:
    f.write(body)
gz = subprocess.run(['gzip', '-9', '-c'], input=b'\0' * (1 << 20), capture_output=True,
                    check=True).stdout
with open(os.path.join(out, 'MARKS', 'MARKS.BIN'), 'wb') as f:
    f.write(b'J' + b'J'.join([gz] * 900))
PY
  rm -rf "$work"
  touch "$cache/.made"
fi

clam_opts=(--no-summary -d "$db" --alert-encrypted --alert-encrypted-doc --alert-exceeds-max
           --max-filesize=512M --max-scansize=2048M)
status=0
echo "bomb set: scan against clamscan, each file alone"
for name in COPIES ZSTD1000 MARKS LEVELS; do
  dir="$cache/$name"
  s=$(UPSIEVE_CLAMD=none UPSIEVE_DRIVES="Z=$dir" UPSIEVE_SCAN_DB="$db" measure "$scan" 'Z:\*.*' /a)
  c=$(measure clamscan "${clam_opts[@]}" "$dir")
  read -r sw sc _ sm <<<"$s"
  read -r cw cc _ cm <<<"$c"
  awk -v l="$name ($(stat -c %s "$dir"/*) bytes)" -v sw="$sw" -v sc="$sc" -v sm="$sm" \
      -v cw="$cw" -v cc="$cc" -v cm="$cm" 'BEGIN {
    printf "%s\n", l
    printf "  scan    : wall %7.2f s  cpu %7.2f s  peak %7.1f MiB\n", sw, sc, sm
    printf "  clamscan: wall %7.2f s  cpu %7.2f s  peak %7.1f MiB\n", cw, cc, cm
    printf "  goals   : wall <= %.2f s, peak <= %.1f MiB\n", 2 * cw + 1, 2 * cm + 64
    exit !(sw <= 2 * cw + 1 && sm <= 2 * cm + 64) }' || status=1
done
exit $status
