#!/usr/bin/env bash
# Fifty validate runs at once on one users file and fifty slmail deliveries at once into one
# mailbox: every update lands and every message reads back through a Maildir reader.
# Usage: concurrent.sh BIN
set -euo pipefail
bin=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$tmp"
export UPSIEVE_DRIVES="D=$tmp"
n=50

# All runs wait for a lock that this script holds until every one is launched, so they start
# together.
exec 3>start.lock
flock -x 3
users=""
for i in $(seq -w 1 $n); do users+="USER$i 20"$'\r\n'; done
printf '%s' "$users" >users.lst
for i in $(seq -w 1 $n); do
  printf 'Report %s line one\r\nline two\r\n' "$i" >"rpt$i.txt"
done
pids=()
for i in $(seq -w 1 $n); do
  level=$((10#$i + 100))
  (exec 3>&-; flock -s start.lock true; exec "$bin/validate" "USER$i" "/A$level" >"val$i.out" 2>&1) &
  pids+=($!)
  (exec 3>&-; flock -s start.lock true
   exec "$bin/slmail" s mail -t SYSOP -f UPSIEVE -s UPLOAD REPORT "-xD:\\rpt$i.txt" >"mail$i.out" 2>&1) &
  pids+=($!)
done
flock -u 3
exec 3>&-
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1))
done
[ $failed -eq 0 ] || fail "$failed runs failed: $(cat ./*.out)"

# No update lost: every user has its own new level, nothing else changed.
expected=""
for i in $(seq -w 1 $n); do expected+="USER$i $((10#$i + 100))"$'\r\n'; done
printf '%s' "$expected" >expected.lst
cmp -s users.lst expected.lst || fail "users file: $(diff expected.lst users.lst | cat -A)"

# Every message delivered once and readable.
python3 - "$tmp/mail/SYSOP" "$n" <<'PY'
import mailbox, sys
box = mailbox.Maildir(sys.argv[1], create=False)
n = int(sys.argv[2])
seen = set()
for key in box.keys():
    msg = box[key]
    assert msg["Subject"] == "UPLOAD REPORT", msg["Subject"]
    assert "UPSIEVE" in msg["From"], msg["From"]
    # The reader gives line ends as "\n" whatever the file holds.
    body = msg.get_payload(decode=True).decode("ascii").replace("\r\n", "\n")
    first = body.split("\n")[0]
    assert first.startswith("Report ") and body.endswith("line two\n"), repr(body)
    seen.add(first)
assert len(box.keys()) == n, len(box.keys())
assert len(seen) == n, sorted(seen)
print(f"{n} messages read back")
PY
echo "$n validate runs and $n deliveries at once: nothing lost"
