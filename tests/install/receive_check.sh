#!/usr/bin/env bash
# The guide's safe receiving (README.md, "Receiving uploads safely"), tried as two callers on two
# nodes of one board would try it: each node's door is the guide's receive.sh behind socat on
# 127.0.0.1, with the guide's wrapper, from an installed tree; each caller sends with lrzsz's
# sz -y (asking the board to write over a file of that name).
# ALICE sends a clean A.ZIP on node 1; while her check is scanning, MALLORY sends an infected
# A.ZIP of the same name on node 2. Each caller's own bytes must be judged as their own: ALICE's
# published with the board's comment and insert, MALLORY's quarantined as she sent it and her
# access lowered, ALICE's left alone. Usage: receive_check.sh BUILD SOURCE CMAKE
set -euo pipefail
. "$(dirname "$0")/install_lib.sh" "$@"
for tool in rz sz socat zip unzip; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool (make deps)"; exit 0; }
done
board="$tmp/srv/bbs"

mkdir -p "$tmp/srv"
block 'mkdir -p /srv/bbs/uploads.bbs' >"$tmp/step1.sh" || fail "no board step in the guide"
block '# /srv/bbs/upsieve.sh FILE NAME...' >"$tmp/wrapper.sh" || fail "no wrapper in the guide"
block '# /srv/bbs/receive.sh NODE NAME...' >"$tmp/receive.sh" || fail "no node door in the guide"

(cd "$tmp" && bash -e "$tmp/step1.sh")
install -m 755 "$tmp/wrapper.sh" "$board/upsieve.sh"
install -m 755 "$tmp/receive.sh" "$board/receive.sh"
printf 'SYSOP 100\r\nALICE 20\r\nMALLORY 20\r\n' >"$board/users.lst"

# The first scan (ALICE's) says it has begun, then waits for the test to let it go on.
mv "$prefix/bin/scan" "$prefix/bin/scan.real"
mkfifo "$tmp/go"
cat >"$prefix/bin/scan" <<SCAN
#!/bin/sh
if mkdir "$tmp/first-scan" 2>/dev/null; then
  : >"$tmp/scan-started"
  read _ <"$tmp/go"
fi
exec "$prefix/bin/scan.real" "\$@"
SCAN
chmod 755 "$prefix/bin/scan"

# What the callers send: the same name, other bytes.
mkdir -p "$tmp/alice" "$tmp/mallory" "$tmp/files"
printf 'ALICE wrote this.\r\n' >"$tmp/files/readme.txt"
printf 'Call THE OTHER BOARD today!\r\n' >"$tmp/files/other.ad"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-' 'TEST-FILE!$H+H*' \
  >"$tmp/files/game.com"
(cd "$tmp/files" && zip -q "$tmp/alice/A.ZIP" readme.txt other.ad &&
  zip -q "$tmp/mallory/A.ZIP" game.com)

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# node N NAME...: the BBS's node N taking one call on 127.0.0.1; its door's exit code into a file.
node() {
  local n=$1 port=$2; shift 2
  socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" \
    "SYSTEM:'$board/receive.sh' $n $*; echo \$? >'$tmp/node$n.code'" 2>"$tmp/node$n.log" &
}
# call DIR PORT SCREEN: a caller sends DIR's A.ZIP with sz, then reads the screen to the end.
call() {
  socat "TCP:127.0.0.1:$2,retry=100,interval=0.05" \
    "SYSTEM:cd '$1' && sz -q -y A.ZIP 2>/dev/null; cat >'$3'" 2>/dev/null &
}
wait_for() {  # wait_for WHAT TEST...: up to a minute for the test to hold
  local what=$1 i=0; shift
  until "$@"; do
    i=$((i + 1)); [ "$i" -le 1200 ] || fail "waited in vain for $what"
    sleep 0.05
  done
}
shows() { grep -aq "$2" "$1" 2>/dev/null; }

port1=$(free_port); port2=$(free_port)
node 1 "$port1" ALICE
node 2 "$port2" MALLORY
call "$tmp/alice" "$port1" "$tmp/alice.screen"
alice=$!
wait_for "ALICE's scan" test -e "$tmp/scan-started"
call "$tmp/mallory" "$port2" "$tmp/mallory.screen"
mallory=$!
# MALLORY's upload is in, and her check waits for ALICE's.
wait_for "MALLORY's check to wait" shows "$tmp/mallory.screen" "Another node is checking"
echo go >"$tmp/go"
wait "$alice" "$mallory"
wait_for "node 1's code" test -s "$tmp/node1.code"
wait_for "node 2's code" test -s "$tmp/node2.code"

[ "$(cat "$tmp/node1.code")" = 0 ] || fail "ALICE's check: $(cat "$tmp/node1.code"): $(cat -v "$tmp/alice.screen" | tail -5)"
[ "$(cat "$tmp/node2.code")" = 5 ] || fail "MALLORY's check: $(cat "$tmp/node2.code"): $(cat -v "$tmp/mallory.screen" | tail -5)"
published=$(ls "$board/files")
[ "$published" = A.ZIP ] || fail "the file area holds: $published"
listing=$(unzip -l "$board/files/A.ZIP")
grep -q readme.txt <<<"$listing" || fail "ALICE's file is not hers: $listing"
grep -q 'ALICE wrote this' <<<"$(unzip -p "$board/files/A.ZIP" readme.txt)" || fail "ALICE's text"
grep -q bbsad.txt <<<"$listing" || fail "no insert in ALICE's file: $listing"
grep -qi game.com <<<"$listing" && fail "MALLORY's bytes were published: $listing"
held=$(ls "$board/quarantine")
[ "$(wc -l <<<"$held")" = 1 ] || fail "quarantine holds: $held"
cmp -s "$board/quarantine/$held" "$tmp/mallory/A.ZIP" || fail "MALLORY's file is not as she sent it"
[ -z "$(ls -A "$board/uploads.bbs")" ] || fail "uploads.bbs holds $(ls -A "$board/uploads.bbs")"
grep -q '^MALLORY 10' "$board/users.lst" || fail "MALLORY not lowered: $(cat "$board/users.lst")"
grep -q '^ALICE 20' "$board/users.lst" || fail "ALICE lowered: $(cat "$board/users.lst")"
mails=$(ls "$board/mail/SYSOP/new")
[ "$(wc -l <<<"$mails")" = 2 ] || fail "mails: $mails"
grep -l 'ALICE uploaded A.ZIP' "$board"/mail/SYSOP/new/* >/dev/null || fail "no report of ALICE's"
grep -l 'MALLORY uploaded' "$board"/mail/SYSOP/new/* >/dev/null || fail "no report of MALLORY's"
shows "$tmp/alice.screen" "This freeware program" || fail "ALICE saw no closing banner"
shows "$tmp/mallory.screen" "VIRUS DETECTED" || fail "MALLORY saw: $(cat -v "$tmp/mallory.screen" | tail -3)"
echo "two nodes, two callers, one name: each judged on their own bytes"
