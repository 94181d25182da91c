#!/usr/bin/env bash
# Sets up a small sample board and runs a real upload check on it, the way the BBS would: in the
# board's directory, with the caller's name as the argument, COMSPEC naming doscmd and the
# outside programs on PATH. The status screen and the closing banner are drawn in this terminal;
# afterwards the report, the delivered mail and the changed upload are shown.
# Usage: demo/run.sh [BUILD_DIR]; DEMO=NAME picks the upload (default: clean).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
board="$build/demo-board"
demo=${DEMO:-clean}

rm -rf "$board"
mkdir -p "$board/uploads.bbs"
cd "$board"

# The board is drive D:, so every DOS name in the check stays short.
export UPSIEVE_DRIVES="D=$board"
export COMSPEC="$bin/doscmd"
export PATH="$bin:$PATH"

# The sysop's files: the comment, the list of unwanted members, the file to add, the users.
printf 'Downloaded from THE DEMO BOARD - call us!\r\n' >"$board/comment.txt"
printf '*.AD\r\n' >"$board/badfiles.lst"
printf 'THE DEMO BOARD: files, mail and doors.\r\n' >"$board/bbsad.txt"
printf 'SYSOP 100\r\nGUEST 20\r\n' >"$board/users.lst"
printf 'D:\r\nD:\\comment.txt\r\nD:\\badfiles.lst\r\nD:\\bbsad.txt\r\n10\r\nSYSOP\r\n' >"$board/upsieve.CFG"

# make_upload ZIPNAME FILE=TEXT...: the caller's upload, a zip of the given members.
make_upload() {
  local zipname=$1 work member
  shift
  work=$(mktemp -d)
  for member in "$@"; do printf '%s' "${member#*=}" >"$work/${member%%=*}"; done
  (cd "$work" && zip -q -X "$board/uploads.bbs/$zipname" *)
  rm -rf "$work"
}

# One function a demo: it puts the caller's upload into uploads.bbs.
upload_clean() {
  # A text file and another board's advertisement, which the check strips out.
  make_upload FOO.ZIP $'readme.txt=Hello from the caller.\r\n' \
    $'otherbbs.ad=Call THE OTHER BOARD today!\r\n'
}

upload_virus() {
  # A zip holding the EICAR test file, which every virus scanner reports as a virus: the check
  # shows the caller the virus screen, lowers the caller's access level and mails the report.
  local eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
  make_upload GAME.ZIP $'readme.txt=A game for you.\r\n' "eicar.com=$eicar"
  echo "Access levels before the check (users.lst): $(tr -d '\r' <users.lst | tr '\n' ' ')"
}

if ! declare -F "upload_$demo" >/dev/null; then
  echo "demo: no demo named '$demo'" >&2
  exit 2
fi
"upload_$demo"
upload=$(ls "$board/uploads.bbs")

echo "Sample board: $board (upload $upload); running: upsieve GUEST"
sleep 1
status=0
"$bin/upsieve" GUEST || status=$?
echo
case $status in
  0) outcome="check completed" ;;
  2) outcome="nothing uploaded" ;;
  3) outcome="bad file or format" ;;
  4) outcome="upload corrupted" ;;
  5) outcome="virus found" ;;
  6) outcome="not set up (the line above says what to mend)" ;;
  7) outcome="an old work directory could not be removed" ;;
  8) outcome="no usable uploader's name" ;;
  9) outcome="several files in uploads.bbs and none named" ;;
  10) outcome="held for the sysop: the upload could not be checked" ;;
  *) outcome="broken off" ;;
esac
echo "== upsieve GUEST ended with exit code $status: $outcome"

echo "== Report (upsieve.rpt)"
cat "$board/upsieve.rpt" 2>/dev/null || echo "(no report written)"
echo "== Mail delivered to the sysop"
shown=0
for message in "$board"/mail/*/new/*; do
  [ -f "$message" ] || continue
  echo "-- $message"
  cat "$message"
  shown=1
done
[ "$shown" = 1 ] || echo "(no mail delivered)"
echo "== The upload after the check: unzip -l"
unzip -l "$board/uploads.bbs/$upload" || true
echo "== The upload after the check: unzip -z"
unzip -z "$board/uploads.bbs/$upload" || true
echo "== Access levels (users.lst)"
cat "$board/users.lst"
if [ -e "$board/upsieve" ]; then echo "== The work directory is still there: $board/upsieve"; fi
