#!/usr/bin/env bash
# TREEAX against rm -rf on identical trees of 100,000 files in 1,000 directories: the ratio of
# wall times (goal: at most 1.05) and TREEAX's peak memory, which must not grow with the number
# of files (10,000 against 100,000: within a fifth). Ends with 1 when a goal is missed. TREEAX
# prints every directory's line to a file and takes
# its answer from a redirected file, as UPSIEVE runs it.
# Usage: bench/treeax/run.sh BUILD_DIR [ROUNDS]
set -eu
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
treeax=$build/bin/treeax
[ -x "$treeax" ] || { echo "no $treeax: build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/treeax-bench-XXXXXX")
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
printf 'Y\r\n' >"$work/y.dat"

# make_tree NAME DIRS FILES_PER_DIR: DIRS directories D1..DIRS below NAME, each with empty files.
make_tree() {
  local root=$work/$1 d
  mkdir "$root"
  for ((d = 1; d <= $2; d++)); do
    mkdir "$root/D$d"
    (cd "$root/D$d" && eval "touch F{1..$3}")
  done
  sync -f "$work" 2>/dev/null || true
}

now_ns() { date +%s%N; }

run_treeax() {
  (cd "$work" && UPSIEVE_DRIVES="D=$work" "$treeax" "$1" <y.dat >"$work/out.txt" 2>"$work/err.txt")
}

# peak_kb NAME: TREEAX's peak resident memory on the tree NAME, in kilobytes.
peak_kb() {
  if [ -x /usr/bin/time ]; then
    (cd "$work" && UPSIEVE_DRIVES="D=$work" /usr/bin/time -f '%M' -o "$work/rss.txt" \
      "$treeax" "$1" <y.dat >/dev/null 2>&1)
    cat "$work/rss.txt"
  else
    (cd "$work" && UPSIEVE_DRIVES="D=$work" "$build/bench/peak_rss" "$treeax" "$1" \
      <y.dat 2>&1 >/dev/null | sed -n 's/^peak_rss_kb //p')
  fi
}

t_total=0
r_total=0
ratios=()
for ((i = 1; i <= rounds; i++)); do
  make_tree T 1000 100
  make_tree R 1000 100
  # Alternate which runs first so neither always gets the warmer caches.
  if ((i % 2)); then
    s=$(now_ns); run_treeax T; t=$(($(now_ns) - s))
    s=$(now_ns); rm -rf "$work/R"; r=$(($(now_ns) - s))
  else
    s=$(now_ns); rm -rf "$work/R"; r=$(($(now_ns) - s))
    s=$(now_ns); run_treeax T; t=$(($(now_ns) - s))
  fi
  if [ -e "$work/T" ] || ! grep -q '^100000 files and 1001 directories deleted' "$work/out.txt"; then
    echo "treeax did not remove the tree" >&2
    tail -3 "$work/out.txt" "$work/err.txt" >&2
    exit 1
  fi
  ratios+=("$(awk -v t="$t" -v r="$r" 'BEGIN { printf "%.3f", t / r }')")
  printf 'round %d: treeax %.3f s, rm -rf %.3f s, ratio %s\n' "$i" \
    "$(awk -v n="$t" 'BEGIN { print n / 1e9 }')" "$(awk -v n="$r" 'BEGIN { print n / 1e9 }')" \
    "${ratios[-1]}"
  t_total=$((t_total + t))
  r_total=$((r_total + r))
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
total=$(awk -v t="$t_total" -v r="$r_total" 'BEGIN { printf "%.3f", t / r }')

make_tree S 100 100
small=$(peak_kb S)
make_tree T 1000 100
large=$(peak_kb T)

echo "treeax / rm -rf wall time, 100000 files in 1000 directories: median ratio $median," \
  "total ratio $total (goal <= 1.05)"
echo "treeax peak memory: ${small} KB for 10000 files, ${large} KB for 100000 files" \
  "(goal: within a fifth)"
awk -v m="$median" -v s="$small" -v l="$large" 'BEGIN { exit !(m <= 1.05 && s > 0 && l <= 1.2 * s) }'
