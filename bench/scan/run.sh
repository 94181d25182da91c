#!/usr/bin/env bash
# scan against clamscan with the same database, limits and alerts on the same files, in one run:
#  1. a mixed set: Debian's clamav-testfiles (when installed), an EICAR file, about 100 MB of
#     generated files (random data, text, a zip of text) in one flat directory; three rounds,
#     interleaved, the best of each figure counts;
#  2. eight zips of about 300 MB each (random members stored, text members deflated); one round;
#  3. nested archives: zips in zips, zips in .tgz and .7z files, gzip and bzip2 streams in zips,
#     about 40 MB of text and random data in all, whose every part scan lists and accounts for;
#     best of 3.
# For each: wall time, CPU time (user + system, child processes included) and peak memory (the
# summed proportional set size of the process tree), and the ratios scan / clamscan.
# Goals: CPU at most 1.00 on the mixed and nested sets (1.20 on the eight zips), peak memory at
# most 1.50, wall time at most 1.00.
#  5. (at the end) the bomb set of bombs.sh: time at most 2 x clamscan + 1 s, peak memory at
#     most 2 x clamscan + 64 MiB.
#  4. through a ClamAV daemon (clamd, started here on a socket in the cache) that holds a
#     synthetic database of three million signatures generated here: a 10-byte upload checked
#     in-process against through the daemon (goal: at most 1/100 of the wall time; per-check
#     memory, the largest resident set, under 16 MiB), and scan through the daemon against
#     clamdscan --fdpass on the same daemon, on that upload and on the mixed set (goal: wall at
#     most 1.00); and a thousand small files (text, programs, small zips) through the daemon
#     against clamdscan --fdpass (goal: wall at most 1.00). Skipped when clamd or clamdscan is
#     missing.
# Ends with 1 when a goal is missed.
set -euo pipefail
# The benchmarks' shared Python helpers (textgen.py) lie in bench/.
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
scan="$build/bin/scan"
[ -x "$scan" ] || { echo "no $scan: build first" >&2; exit 1; }
command -v clamscan >/dev/null || { echo "needs clamscan" >&2; exit 1; }
measure() { python3 "$here/measure.py" "$@"; }

cache="$build/bench-cache/scan"
files="$cache/files"
big="$cache/big"
db="$cache/db"
if [ ! -f "$cache/.made" ]; then
  rm -rf "$cache"
  mkdir -p "$files" "$db"
  # The shipped EICAR line and one for the test program of clamav-testfiles.
  cat "$here/../../tools/scan/testdb/"*.ndb > "$db/bench.ndb"
  echo 'ClamAV-Test-File:0:*:bb7110400033c050508bf3535350b02940300466ac79f9ba3100780dad50ff66700e1fbe3100e9e5ffb409cd21b44ccd21' >> "$db/bench.ndb"
  [ -d /usr/share/clamav-testfiles ] && cp /usr/share/clamav-testfiles/* "$files/"
  python3 - "$files" <<'PY'
import os, random, sys
import textgen
out = sys.argv[1]
rng = random.Random(1994)
with open(os.path.join(out, 'EICAR.COM'), 'w') as f:
    f.write('X5O!P%@AP[4\\PZX54(P^)7CC)7}$' + 'EICAR-STANDARD-ANTIVIRUS-' + 'TEST-FILE!$H+H*')
for i in range(16):
    with open(os.path.join(out, 'RAND%02d.BIN' % i), 'wb') as f:
        f.write(rng.randbytes(4 << 20))
text = textgen.text_maker(rng, 5000)
for i in range(12):
    with open(os.path.join(out, 'TEXT%02d.TXT' % i), 'wb') as f:
        f.write(text(2 << 20))
PY
  (cd "$files" && zip -q -X TEXT.ZIP TEXT0*.TXT)
  touch "$cache/.made"
fi
if [ ! -f "$big/.made" ]; then
  rm -rf "$big"
  mkdir -p "$big"
  python3 - "$big" <<'PY'
import concurrent.futures, os, random, subprocess, sys
out = sys.argv[1]
def make(i):
    # Every member differs, so no check is spared by the engine's memory of clean content.
    rng = random.Random(300 + i)
    src = os.path.join(out, 'src%d' % i)
    os.makedirs(src)
    words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
             for _ in range(5000)]
    corpus = ''.join(' '.join(rng.choice(words) for _ in range(rng.randint(4, 14))) + '\r\n'
                     for _ in range(20000)).encode()
    names = []
    for m in range(8):
        names.append('R%02d.BIN' % m)
        with open(os.path.join(src, names[-1]), 'wb') as f:
            f.write(rng.randbytes(25 << 20))
    for m in range(8):
        names.append('T%02d.TXT' % m)
        with open(os.path.join(src, names[-1]), 'wb') as f:
            size = 0
            while size < (25 << 20):
                k = rng.randrange(len(corpus))
                chunk = ('%d.%d.%d\r\n' % (i, m, size)).encode() + corpus[k:] + corpus[:k]
                f.write(chunk)
                size += len(chunk)
    subprocess.run(['zip', '-q', '-X', '-n', '.BIN', os.path.join(out, 'BIG%d.ZIP' % i)] + names,
                   cwd=src, check=True)
    subprocess.run(['rm', '-rf', src], check=True)
with concurrent.futures.ThreadPoolExecutor(4) as pool:
    list(pool.map(make, range(8)))
PY
  touch "$big/.made"
fi

clam_opts=(--no-summary -d "$db" --alert-encrypted --alert-encrypted-doc --alert-exceeds-max
           --max-filesize=512M --max-scansize=2048M)
run_scan() { UPSIEVE_CLAMD=none UPSIEVE_DRIVES="Z=$1" UPSIEVE_SCAN_DB="$db" measure "$scan" 'Z:\*.*' /a /nomem /nopause; }
run_clam() { measure clamscan "${clam_opts[@]}" "$1"; }
best() {  # the smallest of each column
  awk '{ for (i = 1; i <= NF; i++) if (NR == 1 || $i < m[i]) m[i] = $i }
       END { printf "%s %s %s", m[1], m[2], m[3] }'
}
status=0
report() {  # label, scan figures, clamscan figures, CPU goal
  read -r sw sc sm _ <<<"$2"
  read -r cw cc cm _ <<<"$3"
  awk -v l="$1" -v sw="$sw" -v sc="$sc" -v sm="$sm" -v cw="$cw" -v cc="$cc" -v cm="$cm" -v g="$4" 'BEGIN {
    printf "%s\n", l
    printf "  scan    : wall %7.2f s  cpu %7.2f s  peak %7.1f MiB\n", sw, sc, sm
    printf "  clamscan: wall %7.2f s  cpu %7.2f s  peak %7.1f MiB\n", cw, cc, cm
    printf "  ratio   : wall %.2f (goal <= 1.00)  cpu %.2f (goal <= %.2f)  peak %.2f (goal <= 1.50)\n",
           sw / cw, sc / cc, g, sm / cm
    exit !(sw <= cw && sc <= g * cc && sm <= 1.50 * cm) }' || status=1
}

nested="$cache/nested"
if [ ! -f "$nested/.made" ]; then
  rm -rf "$nested"
  mkdir -p "$nested"
  python3 - "$nested" <<'PY'
import os, random, subprocess, sys
import textgen
out = sys.argv[1]
def run(args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
for i in range(12):
    # Every part differs, so no check is spared by the engine's memory of clean content.
    rng = random.Random(700 + i)
    text = textgen.text_maker(rng, 3000)
    src = os.path.join(out, 'src%d' % i)
    os.makedirs(src)
    for m in range(3):
        with open(os.path.join(src, 'T%d.TXT' % m), 'wb') as f:
            f.write(text(512 << 10))
    with open(os.path.join(src, 'R.BIN'), 'wb') as f:
        f.write(rng.randbytes(256 << 10))
    run(['zip', '-q', '-X', 'INNER.ZIP', 'T0.TXT', 'R.BIN'], src)
    run(['zip', '-q', '-X', 'MID.ZIP', 'INNER.ZIP', 'T1.TXT'], src)
    run(['tar', 'czf', 'IN.TGZ', 'INNER.ZIP', 'T2.TXT'], src)
    run(['7z', 'a', '-bd', '-bso0', 'IN.7Z', 'INNER.ZIP'], src)
    run(['gzip', '-k', '-n', 'T1.TXT'], src)
    run(['bzip2', '-k', 'T2.TXT'], src)
    kind = i % 3
    if kind == 0:
        run(['zip', '-q', '-X', os.path.join(out, 'N%02d.ZIP' % i), 'MID.ZIP', 'IN.TGZ'], src)
    elif kind == 1:
        run(['zip', '-q', '-X', os.path.join(out, 'N%02d.ZIP' % i), 'IN.7Z', 'T1.TXT.gz',
             'T2.TXT.bz2'], src)
    else:
        run(['tar', 'czf', os.path.join(out, 'N%02d.TGZ' % i), 'MID.ZIP', 'T0.TXT'], src)
    subprocess.run(['rm', '-rf', src], check=True)
PY
  touch "$nested/.made"
fi

cat "$files"/* >/dev/null  # every run starts from a warm page cache
s="" c=""
for _ in 1 2 3; do
  s+="$(run_scan "$files")"$'\n'
  c+="$(run_clam "$files")"$'\n'
done
report "mixed set: $(find "$files" -maxdepth 1 -type f | wc -l) files, $(du -sm "$files" | cut -f1) MB, best of 3" \
  "$(printf '%s' "$s" | best)" "$(printf '%s' "$c" | best)" 1.00

cat "$nested"/* >/dev/null
s="" c=""
for _ in 1 2 3; do
  s+="$(run_scan "$nested")"$'\n'
  c+="$(run_clam "$nested")"$'\n'
done
report "nested archives: $(find "$nested" -maxdepth 1 -type f | wc -l) files, $(du -sm "$nested" | cut -f1) MB, best of 3" \
  "$(printf '%s' "$s" | best)" "$(printf '%s' "$c" | best)" 1.00

cat "$big"/*.ZIP >/dev/null
report "eight zips: $(du -sm "$big" | cut -f1) MB, one round" "$(run_scan "$big")" "$(run_clam "$big")" 1.20
if [ ! -x /usr/sbin/clamd ] || ! command -v clamdscan >/dev/null; then
  echo "daemon: skipped (needs clamav-daemon and clamdscan)"
  exit $status
fi
synth="$cache/synthdb"
if [ ! -f "$synth/.made" ]; then
  rm -rf "$synth"
  mkdir -p "$synth"
  cp "$db/bench.ndb" "$synth/"
  python3 - "$synth" <<'PY'
import os, random, sys
out = sys.argv[1]
rng = random.Random(2026)
# Mostly hash signatures, as the real databases are, and a share of body signatures.
with open(os.path.join(out, 'synth.hdb'), 'w') as f:
    for i in range(2800000):
        f.write('%032x:%d:Upsieve.Bench.Hash.%d\n' % (rng.getrandbits(128), rng.randint(1000, 5000000), i))
with open(os.path.join(out, 'synth.ndb'), 'w') as f:
    for i in range(200000):
        f.write('Upsieve.Bench.Body.%d:0:*:%032x\n' % (i, rng.getrandbits(128)))
PY
  touch "$synth/.made"
fi
daemon="$cache/clamd"
rm -rf "$daemon"
mkdir -p "$daemon/tmp" "$daemon/board/work"
printf '0123456789' > "$daemon/board/work/UP.TXT"
sock="$daemon/clamd.sock"
printf '%s\n' "LocalSocket $sock" "Foreground yes" "DatabaseDirectory $synth" \
  "TemporaryDirectory $daemon/tmp" "LogFile $daemon/clamd.log" "AlertEncrypted yes" \
  "AlertExceedsMax yes" "MaxFileSize 512M" "MaxScanSize 2048M" "MaxThreads 8" "Bytecode no" \
  > "$daemon/clamd.conf"
/usr/sbin/clamd -c "$daemon/clamd.conf" >/dev/null 2>&1 &
clamd_pid=$!
trap 'kill $clamd_pid 2>/dev/null; wait $clamd_pid 2>/dev/null' EXIT
python3 - "$sock" <<'PY'
import socket, sys, time
for _ in range(1200):
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(sys.argv[1])
        s.sendall(b'zPING\0')
        if s.recv(16).startswith(b'PONG'):
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.05)
sys.exit('clamd did not answer')
PY
median() {  # the middle value of each of the four columns
  awk '{ for (i = 1; i <= NF; i++) v[i, NR] = $i }
       END { for (i = 1; i <= 4; i++) {
               for (r = 1; r <= NR; r++) a[r] = v[i, r]
               for (x = 1; x <= NR; x++) for (y = x + 1; y <= NR; y++)
                 if (a[y] < a[x]) { t = a[x]; a[x] = a[y]; a[y] = t }
               printf "%s ", a[int((NR + 1) / 2)] } }'
}
up="$daemon/board"
inproc=$(UPSIEVE_CLAMD=none UPSIEVE_DRIVES="Z=$up" UPSIEVE_SCAN_DB="$synth" measure "$scan" 'Z:\work\*.*' /a)
ds="" dc=""
for _ in 1 2 3 4 5 6 7; do
  ds+="$(UPSIEVE_CLAMD="$sock" UPSIEVE_DRIVES="Z=$up" measure "$scan" 'Z:\work\*.*' /a)"$'\n'
  dc+="$(measure clamdscan -c "$daemon/clamd.conf" --fdpass --no-summary "$up/work")"$'\n'
done
ds=$(printf '%s' "$ds" | median)
dc=$(printf '%s' "$dc" | median)
ms="" mc=""
for _ in 1 2 3; do
  ms+="$(UPSIEVE_CLAMD="$sock" UPSIEVE_DRIVES="Z=$files" measure "$scan" 'Z:\*.*' /a)"$'\n'
  mc+="$(measure clamdscan -c "$daemon/clamd.conf" --fdpass --no-summary "$files")"$'\n'
done
ms=$(printf '%s' "$ms" | best)
mc=$(printf '%s' "$mc" | best)
read -r iw _ _ im <<<"$inproc"
read -r dw _ _ dm <<<"$ds"
read -r cw _ <<<"$dc"
read -r msw _ <<<"$ms"
read -r mcw _ <<<"$mc"
awk -v iw="$iw" -v im="$im" -v dw="$dw" -v dm="$dm" -v cw="$cw" -v msw="$msw" -v mcw="$mcw" 'BEGIN {
  printf "daemon: 3,000,000 synthetic signatures, a 10-byte upload (through clamd: median of 7)\n"
  printf "  in-process    : wall %8.4f s  largest process %6.1f MiB\n", iw, im
  printf "  through clamd : wall %8.4f s  largest process %6.1f MiB\n", dw, dm
  printf "  clamdscan     : wall %8.4f s\n", cw
  printf "  through clamd / in-process: %.4f (goal <= 0.0100); per-check memory %.1f MiB (goal < 16)\n", dw / iw, dm
  printf "  scan / clamdscan, the small upload: %.2f (goal <= 1.00)\n", dw / cw
  printf "  mixed set through clamd, best of 3: scan %.3f s, clamdscan %.3f s, ratio %.2f (goal <= 1.00)\n", msw, mcw, msw / mcw
  exit !(dw <= iw / 100 && dm < 16 && dw <= cw && msw <= mcw) }' || status=1

# A thousand small files, as a busy board's uploads come: text, programs and a few small zips.
small="$cache/small"
if [ ! -f "$small/.made" ]; then
  rm -rf "$small"
  mkdir -p "$small"
  python3 - "$small" <<'PY'
import os, random, subprocess, sys
import textgen
out = sys.argv[1]
rng = random.Random(1000)
text = textgen.text_maker(rng, 3000)
for i in range(1000):
    kind = i % 20
    if kind == 0:
        src = os.path.join(out, 'src')
        os.makedirs(src, exist_ok=True)
        with open(os.path.join(src, 'A.TXT'), 'wb') as f:
            f.write(text(rng.randint(1000, 8000)))
        with open(os.path.join(src, 'B.BIN'), 'wb') as f:
            f.write(rng.randbytes(rng.randint(500, 4000)))
        subprocess.run(['zip', '-q', '-X', os.path.join(out, 'F%04d.ZIP' % i), 'A.TXT', 'B.BIN'],
                       cwd=src, check=True)
        subprocess.run(['rm', '-rf', src], check=True)
    elif kind < 4:
        with open(os.path.join(out, 'F%04d.EXE' % i), 'wb') as f:
            f.write(rng.randbytes(rng.randint(512, 16384)))
    else:
        with open(os.path.join(out, 'F%04d.TXT' % i), 'wb') as f:
            f.write(text(rng.randint(200, 16384)))
PY
  touch "$small/.made"
fi
cat "$small"/* >/dev/null
ss="" sc=""
for _ in 1 2 3 4 5; do
  ss+="$(UPSIEVE_CLAMD="$sock" UPSIEVE_DRIVES="Z=$small" measure "$scan" 'Z:\*.*' /a)"$'\n'
  sc+="$(measure clamdscan -c "$daemon/clamd.conf" --fdpass --no-summary "$small")"$'\n'
done
ss=$(printf '%s' "$ss" | median)
sc=$(printf '%s' "$sc" | median)
read -r ssw ssc _ <<<"$ss"
read -r scw scc _ <<<"$sc"
awk -v sw="$ssw" -v sc="$ssc" -v cw="$scw" -v cc="$scc" 'BEGIN {
  printf "1,000 small files through clamd (median of 5)\n"
  printf "  scan      : wall %7.3f s  cpu %7.3f s\n", sw, sc
  printf "  clamdscan : wall %7.3f s  cpu %7.3f s (--fdpass)\n", cw, cc
  printf "  ratio     : wall %.2f (goal <= 1.00)\n", sw / cw
  exit !(sw <= cw) }' || status=1
# 5. the bomb set (bombs.sh): small files that decode to gigabytes.
bash "$here/bombs.sh" "$build" || status=1
exit $status
