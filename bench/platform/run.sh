#!/usr/bin/env bash
# Deleting a 100,000-file directory through the platform layer against rm -rf, for 8.3 host
# names and for long ones that DOS sees by their aliases, and the two against each other, in wall
# and in CPU time.
# Usage: bench/platform/run.sh BUILD_DIR [COUNT]
set -eu
build=${1:-build}
count=${2:-100000}
bin="$build/bench/platform_delete_bench"
if [ ! -x "$bin" ]; then
  echo "missing $bin: build first" >&2
  exit 1
fi
exec "$bin" "$count"
