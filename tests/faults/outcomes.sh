#!/usr/bin/env bash
# The endings a broken board gives: an outside program missing from PATH, COMSPEC naming
# something that is not a program, a read-only upload directory, a users file that cannot be
# written, a full disk during the extraction and during each pkzip change, and a file-size
# limit met by the extraction itself and by each pkzip change, and a nearly full disk under an
# infected upload (the drop, the mail and the clean-up cannot be made, and are told). Each case
# checks its exit code, that the upload is exactly as uploaded, that the upload directory holds
# nothing else, and what the report, the mail and the users file say.
# Usage: outcomes.sh BIN CASE
# As root the script runs in a private mount namespace, where a read-only bind mount makes a
# directory or file unwritable even for root and a small tmpfs is the full disk; elsewhere the
# permission bits do that and a file-size limit stands in for the full disk.
set -euo pipefail
bin=$(cd "$1" && pwd)
case=$2
if [ "$(id -u)" = 0 ] && [ -z "${UPSIEVE_FAULTS_NS:-}" ] && unshare -m true 2>/dev/null; then
  UPSIEVE_FAULTS_NS=1 exec unshare -m bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/board.sh"
tmp=$(mktemp -d)
mounts=()
trap 'cd /; for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT
fail() { echo "FAIL ($case): $*" >&2; exit 1; }
skip() { echo "skipped ($case): $*"; exit 77; }
namespace=""  # UPSIEVE_FAULTS_NS=no tries the fallbacks
[ "${UPSIEVE_FAULTS_NS:-}" != 1 ] || namespace=yes

make_unwritable() {  # a file or directory that nobody, root included, may change
  if [ -n "$namespace" ]; then
    mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"
    mounts=("$PWD/$1" "${mounts[@]}")
  elif [ "$(id -u)" != 0 ]; then
    chmod a-w "$1"
  else
    skip "root without a mount namespace cannot make $1 unwritable"
  fi
}

# A board whose upload holds four members of 50 KB that do not compress: the archive is about
# 200 KB, the extraction writes 200 KB, and every pkzip change writes a 200 KB copy.
board="$tmp/disk/board"
mkdir -p "$tmp/disk"
full_disk() {  # full_disk KB LIMIT: KB kilobytes free after set-up, or files of at most LIMIT KB
  if [ -n "$namespace" ]; then
    mount -t tmpfs -o size=$(( $1 + 260 ))k none "$tmp/disk"
    mounts+=("$tmp/disk")
  else
    limit_kb=$2  # applied to the check below
  fi
}
limit_kb=""
case $case in
  disk_extract) full_disk 100 40 ;;
  disk_comment | disk_delete | disk_add) full_disk 280 100 ;;
  fsize_extract) limit_kb=40 ;;  # the extraction itself meets the limit, with or without tmpfs
  fsize_comment | fsize_delete | fsize_add) limit_kb=100 ;;  # each pkzip change meets it
  # A nearly full disk: room for the check's own small files, not for the users file's
  # replacement or the mail (the tiny infected upload frees the sample's 200 KB).
  disk_virus) [ -n "$namespace" ] || skip "needs a small tmpfs"; full_disk 280 0 ;;
esac
make_board "$board"
mkdir "$tmp/files"
# Bytes that do not compress, the same in every run: random bytes can begin like a format
# nothing here decodes (one in some thousands does), which would end the check held.
for i in 1 2 3 4; do
  python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(int(sys.argv[1])).randbytes(50000))' "$i" >"$tmp/files/part$i.bin"
done
printf 'Call THE OTHER BOARD today!\r\n' >"$tmp/files/other.ad"
rm "$board/uploads.bbs/FOO.ZIP"
(cd "$tmp/files" && zip -q "$board/uploads.bbs/FOO.ZIP" part1.bin part2.bin part3.bin part4.bin other.ad)
cd "$board"
board_env "$board" "$bin"
path="$bin"
cfg() {  # cfg COMMENT BADLIST INSERT: upsieve.CFG with these three settings
  printf 'D:\r\n%s\r\n%s\r\n%s\r\n10\r\nSYSOP\r\n' "$1" "$2" "$3" >upsieve.CFG
}
without() {  # a PATH on which the program $1 is missing
  mkdir -p "$tmp/path"
  for p in "$bin"/*; do ln -sf "$p" "$tmp/path/"; done
  rm "$tmp/path/$1"
  path="$tmp/path"
}
want_code=0 want_report="" want_level=20 want_mail=1 users_same="" want_screen="" want_left=""
case $case in
  # What only the sysop can mend is found before anything runs: not set up, the caller untouched.
  missing_scan) without scan; want_code=6 want_mail=0 want_screen="Not set up: PATH" ;;
  missing_pkzip) without pkzip; want_code=6 want_mail=0 want_screen="Not set up: PATH" ;;
  comspec_text) export COMSPEC="$board/comment.txt"; want_code=6 want_mail=0 want_screen="Not set up: COMSPEC" ;;
  comspec_directory) export COMSPEC="$board"; want_code=6 want_mail=0 want_screen="Not set up: COMSPEC" ;;
  readonly_uploads) make_unwritable uploads.bbs; want_code=6 want_mail=0 want_screen="Not set up: the upload directory" ;;
  disk_virus)
    eicar >"$tmp/files/eicar.com"
    rm uploads.bbs/FOO.ZIP
    (cd "$tmp/files" && zip -q "$board/uploads.bbs/FOO.ZIP" eicar.com)
    # Fill the disk, then free what the check's own small files take.
    head -c 100M /dev/zero >"$tmp/disk/filler" 2>/dev/null || true
    truncate -s -8K "$tmp/disk/filler"
    # The drop, the mail and (with no room for the answer file) the clean-up cannot be done:
    # the caller is not told the access was lowered, and what was not done is told on
    # standard error; the work directory is left for the next check to remove.
    want_code=5 users_same=yes want_mail=0 want_screen="has been notified." want_left=upsieve
    want_error="UPSIEVE: the report was not mailed to SYSOP"
    ;;
  unwritable_users)
    eicar >"$tmp/files/eicar.com"
    rm uploads.bbs/FOO.ZIP
    (cd "$tmp/files" && zip -q "$board/uploads.bbs/FOO.ZIP" eicar.com)
    make_unwritable users.lst
    # The drop that could not be made is told: in the report (so the mail), never on the
    # caller's screen as done.
    want_code=5 users_same=yes want_report="ACCESS NOT LOWERED: validate failed"
    want_screen="has been notified."
    ;;
  # The archive test measures the room the extraction needs, and refuses; a file-size limit
  # is met by the extraction itself.
  disk_extract)
    if [ -n "$namespace" ]; then want_code=4 want_report="bytes free"; else want_code=3; fi ;;
  disk_comment) want_code=3 want_report="BAD FILE OR FORMAT" ;;
  fsize_extract) want_code=3 want_report="BAD FILE OR FORMAT" ;;
  disk_delete) cfg NONE 'D:\badfiles.lst' 'D:\bbsad.txt'; want_code=3 ;;
  disk_add) cfg NONE NONE 'D:\bbsad.txt'; want_code=3 ;;
  # The limit's signal is ignored: pkzip reports the write fault and removes what it wrote.
  fsize_comment) want_code=3 want_report="BAD FILE OR FORMAT" ;;
  fsize_delete) cfg NONE 'D:\badfiles.lst' NONE; want_code=3 want_report="BAD FILE OR FORMAT" ;;
  fsize_add) cfg NONE NONE 'D:\bbsad.txt'; want_code=3 want_report="BAD FILE OR FORMAT" ;;
  *) fail "no such case" ;;
esac
cp uploads.bbs/FOO.ZIP "$tmp/orig.zip"
cp users.lst "$tmp/users.orig"
if [ -n "$namespace" ] && [[ $case == disk_* ]]; then
  free=$(df -k --output=avail "$tmp/disk" | tail -1)
  echo "free on the board's file system: ${free} KB"
fi

set +e
(
  export PATH="$path:/usr/bin:/bin"
  [ -z "$limit_kb" ] || ulimit -f "$limit_kb"
  exec upsieve GUEST </dev/null >"$tmp/screen.txt" 2>&1
)
code=$?
set -e
echo "$case: exit code $code"
report=$(cat upsieve.rpt 2>/dev/null || true)
[ "$code" = "$want_code" ] || fail "exit code $code, not $want_code; report: $report"
cmp -s uploads.bbs/FOO.ZIP "$tmp/orig.zip" || fail "the upload changed"
# A pkzip that meets a full disk or a file-size limit removes what it wrote.
left=$(ls -A uploads.bbs)
[ "$left" = FOO.ZIP ] || fail "upload directory holds: $(ls -A uploads.bbs)"
[ -z "$want_report" ] || grep -qF "$want_report" <<<"$report" || fail "report: $report"
[ -z "$want_screen" ] || grep -qF "$want_screen" "$tmp/screen.txt" || fail "screen: $(cat "$tmp/screen.txt")"
[ -z "${want_error:-}" ] || grep -qF "$want_error" "$tmp/screen.txt" || fail "not told: $want_error"
mails=$({ find mail/SYSOP/new -type f 2>/dev/null || true; } | wc -l)
[ "$mails" = "$want_mail" ] || fail "$mails messages, not $want_mail"
if [ -n "$users_same" ]; then
  cmp -s users.lst "$tmp/users.orig" || fail "users file changed: $(cat users.lst)"
else
  grep -q "^GUEST $want_level" users.lst || fail "users file: $(cat users.lst)"
fi
[ -z "$(ls -A | grep -v -x -e badfiles.lst -e bbsad.txt -e comment.txt -e mail -e uploads.bbs \
  -e upsieve.CFG -e upsieve.rpt -e upsieve.log -e users.lst ${want_left:+-e "$want_left"})" ] ||
  fail "board holds: $(ls -A | tr "\n" " ")"
