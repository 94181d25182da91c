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
