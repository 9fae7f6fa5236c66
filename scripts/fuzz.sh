#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) and runs each for a bounded time:
# scripts/fuzz.sh [seconds] (default 60 each). Longer runs: give more seconds, e.g. 3600.
# - zip_reader_fuzz: any bytes opened as an archive, every entry read to its end in small and
#   in large reads, which must deliver the same bytes and end the same way;
# - entry_name_fuzz: any entry name; an accepted one must land inside the extraction folder by
#   Windows' own path rules, with no device or stream name and not in the working folder.
# - manifest_fuzz: any bytes as a manifest, read by both readers (they must agree, and an accepted
#   text must be canonical), and as a delta's patch decoded against a fixed base.
# HT_FUZZ_BUILD names the build folder (default build/fuzz). New inputs go to the build folder's
# corpora; the committed seeds in fuzz/corpus are only read. A crash, leak, timeout or sanitizer
# report leaves its input in the build folder's artifacts/ and makes the script fail.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${HT_FUZZ_BUILD:-$root/build/fuzz}
cmake --preset fuzz -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target zip_reader_fuzz entry_name_fuzz manifest_fuzz
mkdir -p "$build/zip-corpus" "$build/name-corpus" "$build/manifest-corpus" "$build/artifacts"

run() {
  local target=$1
  shift
  echo "== $target, $seconds s"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 "$@"
}
run zip_reader_fuzz "$build/zip-corpus" "$root/fuzz/corpus"
run entry_name_fuzz "$build/name-corpus" "$root/fuzz/name-corpus"
run manifest_fuzz "$build/manifest-corpus" "$root/fuzz/manifest-corpus"
