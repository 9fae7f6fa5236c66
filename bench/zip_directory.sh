#!/usr/bin/env bash
# The central directory's cost: builds bench_zip_directory (native Release), makes packages of
# a million empty stored entries in three layouts (once; they are kept), and prints, for each,
# the time of opening the package and going through every directory record, and the peak
# resident memory of that run.
#
#   bench/zip_directory.sh                 1,000,000 records
#   HT_BENCH_RECORDS=4000000 bench/zip_directory.sh
#
# Environment: HT_BENCH_RECORDS (default 1000000), HT_BENCH_WORK (package folder, default
# /tmp/ht-bench), HT_BENCH_BUILD (build folder, default build-bench).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
records="${HT_BENCH_RECORDS:-1000000}"
work="${HT_BENCH_WORK:-/tmp/ht-bench}/directories"
build="${HT_BENCH_BUILD:-$root/build-bench}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHT_WERROR=ON -DHT_BENCH=ON >/dev/null
fi
cmake --build "$build" -j2 --target bench_zip_directory >&2
program="$build/bench/bench_zip_directory"

mkdir -p "$work"
for layout in ordered reversed one-header; do
  package="$work/$layout-$records.zip"
  [ -f "$package" ] || "$program" make "$package" "$records" "$layout"
  printf '%-11s ' "$layout"
  "$program" read "$package"
done
