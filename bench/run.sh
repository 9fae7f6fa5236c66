#!/usr/bin/env bash
# The benchmark: builds the native Release programs, makes the workloads (once; they are kept),
# each also as a package with a manifest made by this build's `htpack make` (ours-manifest;
# <workload>/manifest/, made again when that folder is removed),
# times a full update by `updater` beside unzip + cp -a and bsdtar + cp -a (whole and phase by
# phase, with the downtime from taskkill to the end), on the delta workload a delta package beside
# the full package with a manifest (ours-delta, ours-manifest; with their private memory), runs the Google
# Benchmark of the pieces and the central directory's benchmark (bench/zip_directory.sh), and
# writes the table and the chart to bench/results/.
#
#   bench/run.sh                     full size (about 6 GiB of disk, 15-20 minutes on 2 cores; the
#                                    packages with a manifest take about 1 GiB more, and 1.5 GiB
#                                    more while they are made)
#   HT_BENCH_SCALE=0.05 bench/run.sh quick run on small workloads
#
# Environment: HT_BENCH_SCALE (default 1), HT_BENCH_RUNS (rounds, default 5),
# HT_BENCH_PHASE_RUNS (rounds of the phase-by-phase timing, default 3),
# HT_BENCH_ONLY (workloads, default app,tiny,huge,delta), HT_BENCH_WORK (workload and scratch
# folder, default /tmp/ht-bench), HT_BENCH_BUILD (build folder, default build-bench; the build
# with a key goes to <build>-signed), HT_BENCH_SIGNED (1: also time a build with a key on the
# packages signed, the default; 0: not).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scale="${HT_BENCH_SCALE:-1}"
runs="${HT_BENCH_RUNS:-5}"
phase_runs="${HT_BENCH_PHASE_RUNS:-3}"
only="${HT_BENCH_ONLY:-app,tiny,huge,delta}"
work="${HT_BENCH_WORK:-/tmp/ht-bench}"
build="${HT_BENCH_BUILD:-$root/build-bench}"
signed_runs="${HT_BENCH_SIGNED:-1}"
results="$root/bench/results"

# The peers, GNU time, and the Google Benchmark library.
need=()
for pkg in g++ cmake ninja-build unzip libarchive-tools time libbenchmark-dev zlib1g-dev python3 openssl libssl-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update && apt-get install -y --no-install-recommends "${need[@]}"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHT_WERROR=ON -DHT_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target updater taskkill htpack ht_bench bench_extract bench_inflate_baseline bench_phases

# The same program built with a throwaway key, timed on the packages signed with it: what the
# signature check adds to a whole run.
signed=()
if [ "$signed_runs" = 1 ]; then
  keys="$work/keys"
  mkdir -p "$keys"
  [ -f "$keys/bench.pem" ] || openssl ecparam -name prime256v1 -genkey -noout -out "$keys/bench.pem"
  openssl ec -in "$keys/bench.pem" -pubout -out "$keys/bench.pub.pem" 2>/dev/null
  cmake -S "$root" -B "$build-signed" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHT_WERROR=ON \
    -DHT_PACKAGE_KEYS="$keys/bench.pub.pem" >/dev/null
  cmake --build "$build-signed" -j2 --target updater packsign
  signed=(--signed-build "$build-signed" --key "$keys/bench.pem")
fi

mkdir -p "$work/packages" "$work/scratch" "$results"
python3 "$root/bench/make_workloads.py" --out "$work/packages/scale-$scale" --scale "$scale" --only "$only" \
  --htpack "$build/htpack/htpack" >/dev/null

python3 "$root/bench/compare.py" --build "$build" --work "$work/packages/scale-$scale" \
  --scratch "$work/scratch" --results "$results" --runs "$runs" --phase-runs "$phase_runs" --only "$only" \
  "${signed[@]}"

"$build/bench/ht_bench" --benchmark_min_time=0.2 | tee "$results/pieces.txt"

HT_BENCH_BUILD="$build" HT_BENCH_WORK="$work" "$root/bench/zip_directory.sh" | tee "$results/directory.txt"
