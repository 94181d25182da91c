# Sourced by the fault tests: a sample board in a directory, the environment of a check on it,
# and what an archive holds.
#   make_board DIR    the board: upsieve.CFG (every setting in use, mail to SYSOP, access drop
#                     to 10), comment, bad-file list, insert file, users file, and the upload
#                     uploads.bbs/FOO.ZIP (a text file, some numbers and another board's ad)
#   board_env DIR BIN the environment upsieve runs in under a BBS
#   zip_summary ZIP   comment, and name, size and CRC of every member
#   eicar             the EICAR test file on standard output

make_board() {
  local board=$1 files
  mkdir -p "$board/uploads.bbs"
  files=$(mktemp -d)
  printf 'Hello from the caller.\r\n' >"$files/readme.txt"
  seq 1 20000 >"$files/numbers.txt"
  printf 'Call THE OTHER BOARD today!\r\n' >"$files/other.ad"
  (cd "$files" && zip -q -z "$board/uploads.bbs/FOO.ZIP" readme.txt numbers.txt other.ad \
    <<<"THE OTHER BOARD")
  rm -rf "$files"
  printf 'Downloaded from OUR BOARD - call us!\r\n' >"$board/comment.txt"
  printf '*.AD\r\n' >"$board/badfiles.lst"
  printf 'OUR BOARD: files, mail and doors.\r\n' >"$board/bbsad.txt"
  printf 'SYSOP 255\r\nGUEST 20\r\n' >"$board/users.lst"
  printf 'D:\r\nD:\\comment.txt\r\nD:\\badfiles.lst\r\nD:\\bbsad.txt\r\n10\r\nSYSOP\r\n' \
    >"$board/upsieve.CFG"
}

board_env() {
  export UPSIEVE_DRIVES="D=$1" COMSPEC="$2/doscmd" PATH="$2:/usr/bin:/bin"
  unset UPSIEVE_MAILDIR UPSIEVE_USERS UPSIEVE_COMMAND_TIMEOUT
  # The shipped test signatures keep each scan quick and find EICAR.
  export UPSIEVE_SCAN_DB="$2/../share/upsieve/testdb"
}

zip_summary() {
  { unzip -v "$1" && unzip -z "$1"; } 2>&1 | grep -v '^Archive:'
}

eicar() {
  printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-' 'TEST-FILE!$H+H*'
}
