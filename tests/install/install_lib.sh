# Sourced by the install tests. Usage: . install_lib.sh BUILD SOURCE CMAKE

fail() { echo "FAIL: $*" >&2; exit 1; }

# The trees, a temporary directory (kept when KEEP is set) and the installed prefix in it.
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
cmake=${3:-cmake}
tmp=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# Runs `bash SCRIPT` with the build and source trees covered by empty file systems (a private
# mount namespace) where the host allows it, so what runs can reach only the installed tree.
# Sets `hidden` to yes or no; returns the script's status. Usage: run_hidden SCRIPT
run_hidden() {
  if unshare -m true 2>/dev/null; then
    hidden=yes
    unshare -m bash -c 'mount -t tmpfs none "$0" && { [ ! -d "$1" ] || mount -t tmpfs none "$1"; } &&
                        bash "$2"' "$source" "$build" "$1"
  else
    hidden=no
    echo "note: no private mount namespace here; the trees stay visible" >&2
    bash "$1"
  fi
}

# The indented block of README.md that holds the line `marker`, its indentation taken off and the
# guide's places replaced by this test's: the board at $board (which the script sets first),
# the prefix, the sample upload under $tmp.
block() {
  awk -v m="$1" '
    /^    / { lines[++k] = $0; if (index($0, m)) found = 1; next }
    { if (found) exit; k = 0 }
    END {
      if (!found) exit 1
      ind = 1000
      for (i = 1; i <= k; i++) { match(lines[i], /^ */); if (RLENGTH < ind) ind = RLENGTH }
      for (i = 1; i <= k; i++) print substr(lines[i], ind + 1)
    }' "$source/README.md" |
    sed -e "s#/srv/bbs#$board#g" -e "s#/usr/local#$prefix#g" -e "s#/tmp/FOO.ZIP#$tmp/FOO.ZIP#g"
}
