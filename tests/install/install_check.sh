#!/usr/bin/env bash
# cmake --install into a temporary prefix, then a sample board checked with nothing but the
# installed programs: PATH holds only the prefix's bin and the system's, and the build and
# source trees are covered by empty file systems (a private mount namespace) where the host
# allows it. Usage: install_check.sh BUILD SOURCE CMAKE
set -euo pipefail
. "$(dirname "$0")/install_lib.sh" "$@"
for f in bin/upsieve bin/treeax bin/doscmd bin/pkunzip bin/pkzip bin/scan bin/slmail bin/validate \
         share/upsieve/upsieve.CFG share/upsieve/users.lst share/upsieve/testdb/upsieve-test.ndb; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done

# The sample board, made from the shipped samples: an upload holding another board's ad.
board="$tmp/board"
mkdir -p "$board/uploads.bbs" "$tmp/files" "$board/eicar"
cp "$prefix"/share/upsieve/{upsieve.CFG,users.lst,comment.txt,badfiles.lst,bbsad.txt} "$board/"
printf 'Hello from the caller.\r\n' >"$tmp/files/readme.txt"
printf 'Call THE OTHER BOARD today!\r\n' >"$tmp/files/other.ad"
(cd "$tmp/files" && zip -q "$board/uploads.bbs/FOO.ZIP" readme.txt other.ad)
# The EICAR test file, for the scanner's shipped signatures.
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-' 'TEST-FILE!$H+H*' \
  >"$board/eicar/eicar.com"

cat >"$tmp/check.sh" <<'CHECK'
set -uo pipefail
cd "$board"
export PATH="$prefix/bin:/usr/bin:/bin" COMSPEC="$prefix/bin/doscmd" UPSIEVE_DRIVES="D=$board"
unset UPSIEVE_SCAN_DB UPSIEVE_MAILDIR UPSIEVE_USERS
[ -n "$(ls -A "$build" 2>/dev/null)" ] && { echo "build tree still visible"; exit 1; }
upsieve GUEST </dev/null >"$tmp/upsieve.out" 2>&1
echo "upsieve exit $?" >"$tmp/codes"
# The check itself ran every stage; the access drop is run by hand, as a virus would.
doscmd '/c validate GUEST /A10 >nul'
echo "$? /c validate GUEST /A10 >nul" >>"$tmp/codes"
scan 'D:\eicar\*.*' >"$tmp/eicar.out" 2>&1
echo "$? scan eicar" >>"$tmp/codes"
exit 0
CHECK
export board prefix build tmp
run_hidden "$tmp/check.sh" || fail "check (build tree hidden: $hidden)"

cat "$tmp/codes"
grep -q '^upsieve exit 0$' "$tmp/codes" || fail "upsieve did not end with exit code 0"
failed=$(grep -v '^upsieve\|scan eicar\|^0 ' "$tmp/codes" || true)
[ -z "$failed" ] || fail "a command failed: $failed"
grep -q '^1 scan eicar$' "$tmp/codes" || fail "scan did not find the EICAR test file"
grep -q 'EICAR' "$tmp/eicar.out" || fail "scan named no signature"
# With no system database the scanner must have taken the shipped test signatures from the prefix.
if grep -q 'test signatures are loaded' "$tmp/eicar.out"; then
  grep -q "loaded from $prefix/share/upsieve/testdb" "$tmp/eicar.out" ||
    fail "test signatures not from the prefix: $(cat "$tmp/eicar.out")"
fi
unzip -tq "$board/uploads.bbs/FOO.ZIP" >/dev/null || fail "upload damaged"
listing=$(unzip -l "$board/uploads.bbs/FOO.ZIP")
grep -q 'bbsad.txt' <<<"$listing" || fail "insert file missing: $listing"
grep -qi 'other.ad' <<<"$listing" && fail "ad member still there: $listing"
grep -q 'Downloaded from OUR BOARD' <<<"$(unzip -z "$board/uploads.bbs/FOO.ZIP")" || fail "comment not set"
[ "$(ls "$board"/mail/*/new | wc -l)" -ge 1 ] || fail "no mail delivered"
[ ! -e "$board/upsieve" ] || fail "work directory left"
grep -q 'GUEST 10' "$board/users.lst" || fail "access level not set: $(cat "$board/users.lst")"
echo "installed programs checked a board (build tree hidden: $hidden)"
