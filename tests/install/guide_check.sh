#!/usr/bin/env bash
# The sysop's guide in README.md, tried as a new sysop would: cmake --install into a temporary
# prefix, then every step of "A board from an empty directory to its first check" and the
# wrapper of "Hooking it in", taken from the README as written (the board's /srv/bbs and the
# prefix's /usr/local put in), run with nothing but the installed programs, the build and source
# trees hidden where the host allows it. Last, the wrapper on a socket line, as a BBS that hands
# its door the caller's connection runs it: a caller's virus, reported under the whole name and
# the exit code passed back through socat. Usage: guide_check.sh BUILD SOURCE CMAKE
set -euo pipefail
. "$(dirname "$0")/install_lib.sh" "$@"
board="$tmp/srv/bbs"

mkdir -p "$tmp/srv"
block 'mkdir -p /srv/bbs/uploads.bbs' >"$tmp/step1.sh" || fail "no board step in the guide"
block '# /srv/bbs/upsieve.sh FILE NAME...' >"$tmp/wrapper.sh" || fail "no wrapper in the guide"
block 'upsieve /c' >"$tmp/step3.sh" || fail "no set-up step in the guide"
block '/srv/bbs/upsieve.sh /srv/bbs/uploads.bbs/FOO.ZIP GUEST' >"$tmp/step4.sh" ||
  fail "no first check in the guide"

# The guide's first check makes its sample upload (FOO.ZIP) itself; an infected one comes from
# the test.
mkdir -p "$tmp/files"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-' 'TEST-FILE!$H+H*' \
  >"$tmp/files/game.com"
(cd "$tmp/files" && zip -q "$tmp/BAR.ZIP" game.com)

# The BBS's side of a socket line on 127.0.0.1: it runs the wrapper with the connection as its
# standard input and output and keeps its exit code; the caller's side reads the screen until
# the connection closes.
# SOCKET_LINE=hup: the BBS sends its door (the wrapper) a hang-up signal once the status screen
# is up, as a BBS does when the caller's carrier drops. SOCKET_LINE=type: the caller types all
# the while, for up to 60 s, and the BBS notes how long its door took. The code file gets the
# door's exit code, then (type) the seconds it ran.
cat >"$tmp/socket_line.py" <<'PY'
import os, signal, socket, subprocess, sys, threading, time
wrapper, upload, code_file, screen_file, hang_up_at = sys.argv[1:6]
name = sys.argv[6:]
mode = os.environ.get("SOCKET_LINE", "")
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
screen_up = threading.Event()
def bbs():
    conn, _ = server.accept()
    start = time.monotonic()
    door = subprocess.Popen([wrapper, upload] + name, stdin=conn, stdout=conn, stderr=conn)
    if mode == "hup":
        screen_up.wait(60)
        door.send_signal(signal.SIGHUP)
    code = door.wait()
    took = time.monotonic() - start
    conn.close()
    open(code_file, "w").write(str(code) + ("\n%d" % took if mode == "type" else ""))
door = threading.Thread(target=bbs)
door.start()
caller = socket.create_connection(server.getsockname())
def typing():
    end = time.monotonic() + 60
    try:
        while time.monotonic() < end:
            caller.send(b"y")
            time.sleep(0.01)
    except OSError:
        pass
if mode == "type":
    threading.Thread(target=typing, daemon=True).start()
screen = b""
while True:
    try:
        data = caller.recv(65536)
    except OSError:
        break
    if not data:
        break
    screen += data
    if b"Uploader" in screen:
        screen_up.set()
    if hang_up_at and hang_up_at.encode() in screen:
        # The caller drops the line: a reset, not a polite close.
        caller.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        break
caller.close()
door.join()
open(screen_file, "wb").write(screen)
PY

cat >"$tmp/guide.sh" <<'GUIDE'
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
export PATH="$prefix/bin:/usr/bin:/bin"
unset UPSIEVE_DOOR UPSIEVE_UPLOAD UPSIEVE_SCAN_DB UPSIEVE_MAILDIR UPSIEVE_USERS UPSIEVE_DRIVES COMSPEC
[ -n "$(ls -A "$build" 2>/dev/null)" ] && fail "build tree still visible"
[ ! -e "$board" ] || fail "the board exists before the guide's first step"

# 1. The board from nothing.
bash -e "$tmp/step1.sh"
# 2. The wrapper, made executable.
cp "$tmp/wrapper.sh" "$board/upsieve.sh"
chmod 755 "$board/upsieve.sh"
# 3. The dialogue, without UPSIEVE_DOOR, typed the sample's values: the file stays the sample.
# The dialogue checks nothing, so it ends with 1, as the guide says.
code=0
printf 'D:\r\nD:\\badfiles.lst\r\nD:\\bbsad.txt\r\nD:\\comment.txt\r\n10\r\nSYSOP\r\n' |
  bash -e "$tmp/step3.sh" >"$tmp/dialogue.out" 2>&1 || code=$?
[ "$code" = 1 ] || fail "dialogue: exit code $code: $(cat "$tmp/dialogue.out")"
cmp -s "$board/upsieve.CFG" "$prefix/share/upsieve/upsieve.CFG" ||
  fail "the dialogue wrote: $(cat -A "$board/upsieve.CFG")"
# 4. The first check, run as written in a terminal (a pseudo-terminal of python's).
python3 -c 'import os, pty, sys; sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))' \
  bash -e "$tmp/step4.sh" </dev/null >"$tmp/step4.out" 2>&1 || fail "step 4: $(cat "$tmp/step4.out")"
grep -q 'exit code 0' "$tmp/step4.out" || fail "first check: $(cat "$tmp/step4.out")"
grep -q 'GUEST uploaded FOO.ZIP' "$tmp/step4.out" || fail "no report shown"
listing=$(unzip -l "$board/files/FOO.ZIP")
grep -q 'bbsad.txt' <<<"$listing" || fail "insert file not in the upload: $listing"
grep -qi 'other.ad' <<<"$listing" && fail "the other board's ad is still in the upload"
grep -q 'Downloaded from OUR BOARD' <<<"$(unzip -z "$board/files/FOO.ZIP")" || fail "comment not set"
[ "$(ls "$board/mail/SYSOP/new" | wc -l)" = 1 ] || fail "no mail delivered"
[ -e "$board/files/FOO.ZIP" ] || fail "the upload was not taken away"
[ -z "$(ls -A "$board/uploads.bbs")" ] || fail "uploads.bbs holds $(ls -A "$board/uploads.bbs")"
[ ! -e "$board/upsieve" ] || fail "work directory left"

# The wrapper on a socket line: a caller named JOHN DOE uploads a virus.
printf 'JOHN 20\r\nJOHN DOE 20\r\n' >>"$board/users.lst"
cp "$tmp/BAR.ZIP" "$board/uploads.bbs/BAR.ZIP"
python3 "$tmp/socket_line.py" "$board/upsieve.sh" "$board/uploads.bbs/BAR.ZIP" "$tmp/socket.code" \
  "$tmp/socket.screen" "" JOHN DOE
[ "$(cat "$tmp/socket.code")" = 5 ] || fail "socket line: exit code $(cat "$tmp/socket.code")"
grep -aq 'VIRUS DETECTED' "$tmp/socket.screen" || fail "the caller saw: $(cat -v "$tmp/socket.screen")"
grep -q '^JOHN DOE uploaded BAR.ZIP' <<<"$(head -1 "$board/upsieve.rpt")" || fail "report: $(head -1 "$board/upsieve.rpt")"
grep -q '^JOHN DOE 10' "$board/users.lst" || fail "users: $(cat "$board/users.lst")"
grep -q '^JOHN 20' "$board/users.lst" || fail "JOHN lowered: $(cat "$board/users.lst")"
[ "$(ls "$board/mail/SYSOP/new" | wc -l)" = 2 ] || fail "no second mail"
[ ! -e "$board/upsieve" ] || fail "work directory left"
mv "$board/uploads.bbs/BAR.ZIP" "$tmp/quarantined.zip"

# A caller who hangs up mid-check: the check runs to its end, and the wrapper ends only then,
# with its code, so the BBS never takes away an upload that is still being changed.
cp "$tmp/FOO.ZIP" "$board/uploads.bbs/BAZ.ZIP"
python3 "$tmp/socket_line.py" "$board/upsieve.sh" "$board/uploads.bbs/BAZ.ZIP" "$tmp/hangup.code" \
  "$tmp/hangup.screen" "Uploader" GUEST
[ "$(cat "$tmp/hangup.code")" = 0 ] || fail "hang-up: exit code $(cat "$tmp/hangup.code")"
grep -q bbsad.txt <<<"$(unzip -l "$board/uploads.bbs/BAZ.ZIP")" || fail "hang-up: the upload is not done"
[ "$(ls "$board/mail/SYSOP/new" | wc -l)" = 3 ] || fail "hang-up: no mail"
[ ! -e "$board/upsieve" ] || fail "hang-up: work directory left"

# A launcher that is gone before the check's shell has so much as started (socat ending at once
# on a caller who dropped the line): this one returns at once and starts the real socat only
# when the wrapper is past it, waiting on the lock or ended. The wrapper still ends only with
# the check, and with its code.
mkdir -p "$tmp/early"
cat >"$tmp/early/socat" <<PY
#!/usr/bin/python3
import os, sys, time
wrapper = os.getppid()
if os.fork():
    sys.exit(0)
def state(pid):
    try:
        stat = open("/proc/%s/stat" % pid).read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2:].split()
def wrapper_waits():
    for line in open("/proc/locks"):
        f = line.split()
        if len(f) > 5 and f[1] == "->" and f[2] == "FLOCK":
            waiter = state(f[5])
            if waiter and int(waiter[1]) == wrapper:
                return True
    return False
while not wrapper_waits():
    s = state(wrapper)
    if s is None or s[0] == "Z":
        break
    time.sleep(0.01)
os.execv("$(command -v socat)", ["socat"] + sys.argv[1:])
PY
chmod 755 "$tmp/early/socat"
sed "s#^export PATH=#export PATH=$tmp/early:#" "$board/upsieve.sh" >"$tmp/early_wrapper.sh"
chmod 755 "$tmp/early_wrapper.sh"
cp "$tmp/FOO.ZIP" "$board/uploads.bbs/QUX.ZIP"
python3 "$tmp/socket_line.py" "$tmp/early_wrapper.sh" "$board/uploads.bbs/QUX.ZIP" \
  "$tmp/early.code" "$tmp/early.screen" "" GUEST
[ "$(cat "$tmp/early.code")" = 0 ] || fail "early launcher: exit code $(cat "$tmp/early.code")"
grep -q bbsad.txt <<<"$(unzip -l "$board/uploads.bbs/QUX.ZIP")" || fail "early launcher: not checked"
[ "$(ls "$board/mail/SYSOP/new" | wc -l)" = 4 ] || fail "early launcher: no mail"
[ ! -e "$board/upsieve" ] || fail "early launcher: work directory left"

# A hang-up signal to the wrapper mid-check, as the BBS sends its door when the carrier drops:
# the wrapper ends only when the check has, with the check's code.
cp "$tmp/FOO.ZIP" "$board/uploads.bbs/HUP.ZIP"
SOCKET_LINE=hup python3 "$tmp/socket_line.py" "$board/upsieve.sh" "$board/uploads.bbs/HUP.ZIP" \
  "$tmp/hup.code" "$tmp/hup.screen" "" GUEST
[ "$(cat "$tmp/hup.code")" = 0 ] || fail "hang-up signal: exit code $(cat "$tmp/hup.code")"
grep -q bbsad.txt <<<"$(unzip -l "$board/uploads.bbs/HUP.ZIP")" || fail "hang-up signal: the wrapper ended before the check"
[ "$(ls "$board/mail/SYSOP/new" | wc -l)" = 5 ] || fail "hang-up signal: no mail when the wrapper ended"
[ ! -e "$board/upsieve" ] || fail "hang-up signal: work directory left"

# A caller who keeps typing after the check's end holds neither the wrapper nor the node: it
# ends within a few seconds of the check (its ten-second banner included), with its code.
cp "$tmp/FOO.ZIP" "$board/uploads.bbs/TYPE.ZIP"
SOCKET_LINE=type python3 "$tmp/socket_line.py" "$board/upsieve.sh" "$board/uploads.bbs/TYPE.ZIP" \
  "$tmp/type.code" "$tmp/type.screen" "" GUEST
[ "$(head -1 "$tmp/type.code")" = 0 ] || fail "typing caller: exit code $(head -1 "$tmp/type.code")"
[ "$(tail -1 "$tmp/type.code")" -le 25 ] || fail "typing caller: the wrapper took $(tail -1 "$tmp/type.code") s"
grep -q bbsad.txt <<<"$(unzip -l "$board/uploads.bbs/TYPE.ZIP")" || fail "typing caller: not checked"
echo "guide steps passed"
GUIDE
export board prefix build tmp
run_hidden "$tmp/guide.sh" || fail "guide (build tree hidden: $hidden)"
echo "the guide's steps ran from an installed tree (build tree hidden: $hidden)"
