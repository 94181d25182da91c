#!/usr/bin/env bash
# Runs every benchmark: each bench/*/run.sh gets the build directory and prints its ratio.
set -u
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for b in "$here"/*/run.sh; do
  [ -f "$b" ] || continue
  echo "== $(basename "$(dirname "$b")")"
  bash "$b" "$build" || status=1
done
exit $status
