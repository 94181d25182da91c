#!/usr/bin/env bash
# Sets up a small sample board and runs a real upload check on it, the way the BBS would:
# in the board's directory, with the caller's name as the argument, COMSPEC naming doscmd and
# the outside programs on PATH.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
board="$build/demo-board"

rm -rf "$board"
mkdir -p "$board/uploads.bbs"
cd "$board"

# The board is drive D:, so every DOS name in the check stays short.
export UPSIEVE_DRIVES="D=$board"
export COMSPEC="$bin/doscmd"
export PATH="$bin:$PATH"

# The caller's upload: a small zip holding a text file and another board's advertisement.
work=$(mktemp -d)
printf 'Hello from the caller.\r\n' >"$work/readme.txt"
printf 'Call THE OTHER BOARD today!\r\n' >"$work/otherbbs.ad"
(cd "$work" && zip -q "$board/uploads.bbs/FOO.ZIP" readme.txt otherbbs.ad)
rm -rf "$work"

# The sysop's files: the comment, the list of unwanted members, the file to add.
printf 'Downloaded from THE DEMO BOARD - call us!\r\n' >"$board/comment.txt"
printf '*.AD\r\n' >"$board/badfiles.lst"
printf 'THE DEMO BOARD: files, mail and doors.\r\n' >"$board/bbsad.txt"
printf 'SYSOP 100\r\nGUEST 20\r\n' >"$board/users.lst"
printf 'D:\r\nD:\\comment.txt\r\nD:\\badfiles.lst\r\nD:\\bbsad.txt\r\n10\r\nSYSOP\r\n' >"$board/upsieve.CFG"

echo "Sample board: $board"
"$bin/upsieve" GUEST </dev/null || true
echo

# UPSIEVE's processing stages (status screen, archive test, scan, comment, ad removal, insert,
# mail, clean-up) are not built yet: the run above makes the work directory, reads the
# configuration and finds the upload, then stops. Until the stages land, run the command texts
# they will issue, word for word, through the same interpreter.
echo "== The upload check's stages are not built yet; running their commands through doscmd"
run() { echo "> $1"; "$COMSPEC" "$1" || echo "  (exit code $?)"; }
run '/c echo GUEST uploaded FOO.ZIP >upsieve.rpt'
run '/c echo =========================== ZIP CRC CHECK ==============================  >>upsieve.rpt'
run '/c pkunzip -t D:\uploads.bbs\FOO.ZIP D:\upsieve >>upsieve.rpt'
run '/c pkunzip -o D:\uploads.bbs\FOO.ZIP D:\upsieve >nul'
run '/c echo ========================== VIRUS SCAN REPORT ==============================  >>upsieve.rpt'
run '/c scan D:\upsieve\*.* /a /nomem /nopause >> upsieve.rpt'
run '/c pkzip -z D:\uploads.bbs\FOO.ZIP <D:\comment.txt >nul'
run '/c pkzip -d D:\uploads.bbs\FOO.ZIP @D:\badfiles.lst'
run '/c pkzip -a D:\uploads.bbs\FOO.ZIP D:\bbsad.txt >nul'
run '/c slmail s mail -t SYSOP -f UPSIEVE -s UPLOAD REPORT -xD:\upsieve.rpt >nul'
run '/c echo Y >D:\y.dat'
run '/c treeax upsieve <D:\y.dat'
echo
echo "== Report (upsieve.rpt)"
cat "$board/upsieve.rpt" 2>/dev/null || echo "(no report written)"
echo "== Archive after the check"
unzip -l "$board/uploads.bbs/FOO.ZIP" || true
unzip -z "$board/uploads.bbs/FOO.ZIP" | head -3 || true
echo "== Mail delivered"
ls "$board"/mail/*/new 2>/dev/null || echo "(no mail delivered)"
