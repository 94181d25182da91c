#!/usr/bin/env bash
# make demo as a fresh machine runs it, for one demo: the script ends with exit code 0 and its
# output shows what the demo is for. Runs in a temporary directory that links the programs, so
# a demo board being looked at in the build tree is left alone.
# Usage: demo_check.sh BUILD SOURCE DEMO
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
demo=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ln -s "$build/bin" "$tmp/bin"
ln -s "$build/share" "$tmp/share"
fail() { echo "FAIL: $*" >&2; exit 1; }
set +e
DEMO=$demo bash "$source/demo/run.sh" "$tmp" </dev/null >"$tmp/out.txt" 2>&1
code=$?
set -e
out=$(sed 's/\x1b\[[0-9;?]*[a-zA-Z]/ /g' "$tmp/out.txt")
[ "$code" = 0 ] || fail "demo $demo ended with $code: $out"
expect() { grep -qF -- "$1" <<<"$out" || fail "demo $demo did not show '$1': $out"; }
case $demo in
  clean)
    expect "ended with exit code 0"
    expect "bbsad.txt"
    expect "Downloaded from THE DEMO BOARD"
    expect "Subject: UPLOAD REPORT"
    ;;
  virus)
    expect "VIRUS DETECTED!!!"
    expect "ended with exit code 5"
    expect "eicar.com: infected by"
    expect "Subject: UPLOAD REPORT"
    expect "Access levels before the check (users.lst): SYSOP 100 GUEST 20"
    grep -q $'^GUEST 10\r$' "$tmp/demo-board/users.lst" || fail "users: $(cat "$tmp/demo-board/users.lst")"
    ;;
esac
echo "demo $demo: exit code 0"
