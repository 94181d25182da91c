# Sourced by the install tests: runs `bash SCRIPT` with the build and source trees covered by
# empty file systems (a private mount namespace) where the host allows it, so what runs can
# reach only the installed tree. Sets `hidden` to yes or no; returns the script's status.
# Usage: run_hidden SOURCE BUILD SCRIPT
run_hidden() {
  if unshare -m true 2>/dev/null; then
    hidden=yes
    unshare -m bash -c 'mount -t tmpfs none "$0" && { [ ! -d "$1" ] || mount -t tmpfs none "$1"; } &&
                        bash "$2"' "$1" "$2" "$3"
  else
    hidden=no
    echo "note: no private mount namespace here; the trees stay visible" >&2
    bash "$3"
  fi
}
