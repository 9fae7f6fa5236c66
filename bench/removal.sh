#!/usr/bin/env bash
# The clean-up beside `rm -rf`: two trees of 20,000 small files each (200 folders of 100 files
# of 40 B to 2 KiB, as the "tiny" workload's unzip and backup folders), removed by bench_remove
# (removeAll, as the update run does) and by `rm -rf`, in alternating rounds; then one round of
# each under `strace -c -f` for the system calls.
#
#   bench/removal.sh [build folder]      (default build-bench; built Release with HT_BENCH=ON)
#
# Environment: HT_BENCH_RUNS (rounds, default 5), HT_BENCH_WORK (scratch folder, default
# /tmp/ht-bench/removal), HT_BENCH_SYNC=1 to write the trees to disk before each removal (the
# default removes them just written, as the update run does; synced, both tools wait on the
# disk), HT_BENCH_STRACE=0 to leave out the system call counts, HT_BENCH_BEFORE=<bench_remove
# of another build> to time that one too, in the same rounds ("before").
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-bench}"
runs="${HT_BENCH_RUNS:-5}"
work="${HT_BENCH_WORK:-/tmp/ht-bench/removal}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHT_WERROR=ON -DHT_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target bench_remove >/dev/null

# One template tree, made once from a fixed seed; each round copies it twice.
if [ ! -d "$work/template" ]; then
  mkdir -p "$work"
  python3 - "$work/template" <<'PY'
import os, random, sys
rnd = random.Random(20000)
top = sys.argv[1]
for d in range(200):
    folder = os.path.join(top, "dir%03d" % d)
    os.makedirs(folder)
    for f in range(100):
        with open(os.path.join(folder, "file%03d.txt" % f), "wb") as out:
            out.write(bytes(rnd.randrange(97, 123) for _ in range(rnd.randint(40, 2048))))
PY
fi

fresh() {
  rm -rf "$work/a" "$work/b"
  cp -a "$work/template" "$work/a"
  cp -a "$work/template" "$work/b"
  [ "${HT_BENCH_SYNC:-0}" = 0 ] || sync
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

: >"$work/ours.txt"
: >"$work/rm.txt"
: >"$work/before.txt"
tools="ours rm"
[ -z "${HT_BENCH_BEFORE:-}" ] || tools="before ours rm"
for ((i = 0; i < runs; i++)); do
  if [ -n "${HT_BENCH_BEFORE:-}" ]; then
    fresh
    "$HT_BENCH_BEFORE" "$work/a" "$work/b" | awk '{print $2, $3 + $4, $3, $4}' >>"$work/before.txt"
  fi
  fresh
  "$build/bench/bench_remove" "$work/a" "$work/b" | awk '{print $2, $3 + $4, $3, $4}' >>"$work/ours.txt"
  fresh
  /usr/bin/time -f "%e %U %S" rm -rf "$work/a" "$work/b" 2>&1 | awk '{print $1, $2 + $3, $2, $3}' >>"$work/rm.txt"
done
for tool in $tools; do
  col() { cut -d' ' -f"$1" "$work/$tool.txt" | median; }
  printf '%-6s wall %s s  CPU %s s (user %s, sys %s)  median of %d\n' "$tool" "$(col 1)" "$(col 2)" "$(col 3)" \
    "$(col 4)" "$runs"
done

if [ "${HT_BENCH_STRACE:-1}" != 0 ]; then
  if [ -n "${HT_BENCH_BEFORE:-}" ]; then
    fresh
    strace -c -f -o "$work/before.strace" "$HT_BENCH_BEFORE" "$work/a" "$work/b" >/dev/null
  fi
  fresh
  strace -c -f -o "$work/ours.strace" "$build/bench/bench_remove" "$work/a" "$work/b" >/dev/null
  fresh
  strace -c -f -o "$work/rm.strace" rm -rf "$work/a" "$work/b"
  for tool in $tools; do
    echo "== $tool: system calls for 40,000 files in 400 folders (calls, errors, per file)"
    awk '$1 ~ /^[0-9.]+$/ && $4 >= 100 {printf "  %-12s %7d %5s %6.2f\n", $NF, $4, NF == 6 ? $5 : "", $4 / 40000}' \
      "$work/$tool.strace"
  done
fi
