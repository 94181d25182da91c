#!/usr/bin/env bash
# UPSIEVE killed (SIGKILL) while one stage's program runs: the program and everything it
# started (here a writer in a session of its own that would append to the report later) end
# with the check, the board stays locked until they have, the upload is left as one of the
# whole states a check passes through (as uploaded, comment set, ads removed, file added) and
# passes unzip -t, and the next check runs normally to its end with nothing of the killed
# check in its report.
# Usage: kill_upsieve.sh BIN PROGRAM FIRST_ARG   (FIRST_ARG "-" matches any call)
set -euo pipefail
bin=$(cd "$1" && pwd)
program=$2 first=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/board.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

board="$tmp/board"
make_board "$board"
cd "$board"
board_env "$board" "$bin"

# The whole states of the upload during a check, made by the check's own commands.
cp uploads.bbs/FOO.ZIP "$tmp/orig.zip"
zip_summary uploads.bbs/FOO.ZIP >"$tmp/state0"
doscmd '/c pkzip -z D:\uploads.bbs\FOO.ZIP <D:\comment.txt >nul'
zip_summary uploads.bbs/FOO.ZIP >"$tmp/state1"
doscmd '/c pkzip -d D:\uploads.bbs\FOO.ZIP @D:\badfiles.lst >nul'
zip_summary uploads.bbs/FOO.ZIP >"$tmp/state2"
doscmd '/c pkzip -a D:\uploads.bbs\FOO.ZIP D:\bbsad.txt >nul'
zip_summary uploads.bbs/FOO.ZIP >"$tmp/state3"
cp "$tmp/orig.zip" uploads.bbs/FOO.ZIP

# The stage's program, behind a stand-in that kills UPSIEVE first and then runs it.
mkdir "$tmp/path"
for p in "$bin"/*; do ln -s "$p" "$tmp/path/"; done
rm "$tmp/path/$program"
cat >"$tmp/path/$program" <<SHIM
#!/bin/sh
if [ ! -e "$tmp/killed" ] && { [ "$first" = - ] || [ "\$1" = "$first" ]; }; then
  touch "$tmp/killed"
  echo \$\$ >>"$tmp/started"
  setsid sh -c 'echo \$\$ >>"$tmp/started"; sleep 2; echo LATE FINDING >>"$board/upsieve.rpt"' &
  while [ "\$(wc -l <"$tmp/started")" -lt 2 ]; do sleep 0.01; done
  date +%s >"$tmp/kill.time"
  kill -KILL "\$(cat "$tmp/upsieve.pid")"
  "$bin/$program" "\$@"
  echo \$? >"$tmp/done"
  exit 0
fi
exec "$bin/$program" "\$@"
SHIM
chmod +x "$tmp/path/$program"

export PATH="$tmp/path:/usr/bin:/bin"
{ upsieve GUEST </dev/null >"$tmp/screen1.txt" 2>&1 & } 2>/dev/null
echo $! >"$tmp/upsieve.pid"
set +e
wait $! 2>/dev/null
code=$?
set -e
[ -e "$tmp/killed" ] || fail "the check never reached $program $first (exit code $code)"
[ "$code" = 137 ] || fail "upsieve ended with $code, not killed"
# The board is let go only when everything the check started has ended.
flock "$board" true
for pid in $(cat "$tmp/started"); do
  if [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then
    fail "process $pid of the killed check still runs after the board was let go:" \
      "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" "$(grep -E '^(State|PPid)' "/proc/$pid/status" 2>/dev/null | tr '\n' ' ')"
  fi
done

unzip -tq uploads.bbs/FOO.ZIP >/dev/null || fail "upload fails unzip -t after the kill"
zip_summary uploads.bbs/FOO.ZIP >"$tmp/now"
state=""
for s in 0 1 2 3; do cmp -s "$tmp/now" "$tmp/state$s" && state=$s; done
[ -n "$state" ] || fail "upload half changed: $(cat "$tmp/now")"
finished=no
[ -e "$tmp/done" ] && finished=yes
echo "killed during $program $first: upload in state $state, upload directory: $(ls -A uploads.bbs | tr '\n' ' '), program finished: $finished"

# The next check, with nothing in the way.
export PATH="$bin:/usr/bin:/bin"
rm -rf mail
set +e
upsieve GUEST </dev/null >"$tmp/screen2.txt" 2>&1
code=$?
set -e
[ "$code" = 0 ] || fail "next check ended with $code: $(cat upsieve.rpt)"
zip_summary uploads.bbs/FOO.ZIP >"$tmp/now"
cmp -s "$tmp/now" "$tmp/state3" || fail "next check left: $(cat "$tmp/now")"
[ "$(ls -A uploads.bbs)" = FOO.ZIP ] || fail "upload directory: $(ls -A uploads.bbs)"
[ "$(head -1 upsieve.rpt | tr -d '\r')" = "GUEST uploaded FOO.ZIP " ] || fail "report: $(cat upsieve.rpt)"
grep -q 'all OK' upsieve.rpt || fail "report: $(cat upsieve.rpt)"
# Past the moment the killed check's writer would have written.
while [ $(($(date +%s) - $(cat "$tmp/kill.time"))) -lt 3 ]; do sleep 0.2; done
! grep -q 'LATE FINDING' upsieve.rpt || fail "the killed check wrote into the next report"
grep -q 'Infected: *0' upsieve.rpt || fail "report: $(cat upsieve.rpt)"
[ "$(ls mail/SYSOP/new | wc -l)" = 1 ] || fail "mail: $(ls -R mail)"
[ ! -e upsieve ] || fail "work directory left"
grep -q '^GUEST 20' users.lst || fail "users: $(cat users.lst)"
