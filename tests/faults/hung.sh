#!/usr/bin/env bash
# An outside program that never ends, with children of its own that never end either: with a
# two-second bound the check ends within a few seconds with the exit code of the failed step,
# the report says which step stopped, every process of the hung program is gone and the upload
# is whole. Usage: hung.sh BIN PROGRAM EXIT_CODE REPORT_TEXT
set -euo pipefail
bin=$(cd "$1" && pwd)
program=$2 want_code=$3 want_text=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/board.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

board="$tmp/board"
make_board "$board"
cp "$board/uploads.bbs/FOO.ZIP" "$tmp/orig.zip"
mkdir "$tmp/path"
for p in "$bin"/*; do ln -s "$p" "$tmp/path/"; done
rm "$tmp/path/$program"
# The set-up's question to the scanner (scan /ready) is answered; the check's own run hangs.
cat >"$tmp/path/$program" <<HANG
#!/bin/sh
[ "\$1" = /ready ] && exec "$bin/$program" "\$@"
sleep 1000 & echo \$! >>"$tmp/pids"
sh -c 'sleep 1000 & echo \$! >>"$tmp/pids"; wait' &
echo \$\$ >>"$tmp/pids"
wait
HANG
chmod +x "$tmp/path/$program"

cd "$board"
board_env "$board" "$tmp/path"
export UPSIEVE_COMMAND_TIMEOUT=2 UPSIEVE_SCAN_DB="$bin/../share/upsieve/testdb"
start=$(date +%s)
set +e
upsieve GUEST </dev/null >"$tmp/screen.txt" 2>&1
code=$?
set -e
took=$(($(date +%s) - start))
echo "upsieve with $program hung: exit code $code after ${took}s"
[ "$code" = "$want_code" ] || fail "exit code $code, not $want_code"
[ "$took" -le 15 ] || fail "took ${took}s"
grep -qF "$want_text" upsieve.rpt || fail "report: $(cat upsieve.rpt)"
# Every process of the hung program has ended (gone, or a zombie waiting to be reaped).
[ "$(wc -l <"$tmp/pids")" -eq 3 ] || fail "pids: $(cat "$tmp/pids")"
for pid in $(cat "$tmp/pids"); do
  for _ in $(seq 1 50); do
    state=$(sed -n 's/^[0-9]* (.*) \(.\).*/\1/p' "/proc/$pid/stat" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = Z ] && break
    sleep 0.1
  done
  [ -z "$state" ] || [ "$state" = Z ] || fail "process $pid still running ($state)"
done
unzip -tq uploads.bbs/FOO.ZIP >/dev/null || fail "upload damaged"
[ "$(ls -A uploads.bbs)" = FOO.ZIP ] || fail "upload directory: $(ls -A uploads.bbs)"
