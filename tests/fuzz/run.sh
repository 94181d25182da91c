#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each, at most PARALLEL at a time, and the
# zip and scanner differential generators (targets "zip_differential", "scan_differential") as
# long, each from a seed of its own.
#   tests/fuzz/run.sh BUILD SECONDS [PARALLEL] [TARGET...]
# New inputs go to BUILD/fuzz-corpus/TARGET (the kept corpus under tests/fuzz/corpus is read
# too); a crash is saved as BUILD/fuzz-findings/TARGET-crash-..., to be fixed and then copied
# into tests/fuzz/corpus/TARGET so the normal test run replays it. Exit status 1 when any
# target found something.
set -uo pipefail
build=${1:?usage: run.sh BUILD SECONDS [PARALLEL] [TARGET...]}
seconds=${2:?usage: run.sh BUILD SECONDS [PARALLEL] [TARGET...]}
parallel=${3:-6}
shift $(( $# < 3 ? $# : 3 ))
source_dir=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(config dos_path doscmd_line treeax_names pkzip_list pkunzip_test office parts zip_differential
           scan_differential)
fi
mkdir -p "$build/fuzz-findings"
build=$(cd "$build" && pwd)  # the targets work in a directory of their own

# Two kinds of memory limit, each guarding something else:
# - The allocation limit (-malloc_limit_mb) bounds the parser: libFuzzer stops at any single
#   allocation larger than it, so a parser of uploaded bytes that asks for memory out of
#   proportion to its input is a finding. The targets below whose bound is known (the Office
#   check, the unpacking of parts) set their own.
# - The resident limit (-rss_limit_mb) bounds the whole process, for leaks and growth that no
#   single allocation shows. It counts the sanitizer's own memory too: AddressSanitizer keeps
#   freed blocks in a quarantine (256 MB by default) to catch their use after free, and that
#   alone outgrows a small resident limit in a long run, a false finding. The quarantine is
#   bounded here, so that what the sanitizer holds (the quarantine, its shadow and its caches)
#   fits well under every resident limit and the limit measures the target: the Office target
#   then stays under 170 MB in a 35-minute run, where it reached 464 MB in two minutes without.
export ASAN_OPTIONS="quarantine_size_mb=32:thread_local_quarantine_size_kb=256${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

run_differential() {
  local first=$(( $(date +%s) % 100000 * 100000 ))
  "$build/fuzz/zip_differential" --seconds "$seconds" --first "$first" \
    --findings "$build/fuzz-findings" >"$build/fuzz-findings/zip_differential.log" 2>&1
  local rc=$?
  echo "fuzz zip_differential: from seed $first: $(tail -1 "$build/fuzz-findings/zip_differential.log")"
  return $rc
}

# The scanner's differential generator (tests/tools/scan/scan_differential.py) on the fuzz
# build's scan, as long, from a seed of its own.
run_scan_differential() {
  local first=$(( $(date +%s) % 100000 * 100000 ))
  python3 "$source_dir/../tools/scan/scan_differential.py" --scan "$build/bin/scan" \
    --seconds "$seconds" --first "$first" --jobs 4 --findings "$build/fuzz-findings" \
    >"$build/fuzz-findings/scan_differential.log" 2>&1
  local rc=$?
  echo "fuzz scan_differential: from seed $first: $(tail -1 "$build/fuzz-findings/scan_differential.log")"
  return $rc
}

run_one() {
  local t=$1
  if [ "$t" = zip_differential ]; then run_differential; return; fi
  if [ "$t" = scan_differential ]; then run_scan_differential; return; fi
  mkdir -p "$build/fuzz-corpus/$t"
  # Without an allocation limit of its own, a target's is its resident limit.
  local limits=(-rss_limit_mb=2048)
  case $t in
    # The Office check gets inputs as large as a small document and allocations that a few
    # times the input fits in.
    office) limits=(-rss_limit_mb=512 -malloc_limit_mb=16 -max_len=1048576) ;;
    # The unpacking within its limits of 1 MiB a part and 4 MiB in all: no allocation of
    # its own past 256 MiB.
    parts) limits=(-rss_limit_mb=2048 -malloc_limit_mb=256) ;;
  esac
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 "${limits[@]}" \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$t-" \
    "$build/fuzz-corpus/$t" "$source_dir/corpus/$t" >"$build/fuzz-findings/$t.log" 2>&1
  local rc=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-findings/$t.log" | grep -o '[0-9]*$')
  if [ $rc -eq 0 ]; then
    echo "fuzz $t: ${seconds}s, ${runs:-?} inputs, nothing found"
  else
    echo "fuzz $t: FOUND something (exit $rc), see $build/fuzz-findings/$t.log"
  fi
  return $rc
}

failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
done
exit $failed
