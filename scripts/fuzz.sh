#!/usr/bin/env bash
# Builds the ZIP reader's fuzz target (clang, libFuzzer, ASan+UBSan) and runs it for a bounded
# time: scripts/fuzz.sh [seconds] (default 60). Longer runs: give more seconds, e.g. 3600.
# HT_FUZZ_BUILD names the build folder (default build/fuzz). New inputs go to the build folder's
# corpus; the committed seeds in fuzz/corpus are only read. A crash, leak, timeout or sanitizer
# report leaves its input in the build folder's artifacts/ and makes the script fail.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${HT_FUZZ_BUILD:-$root/build/fuzz}
cmake --preset fuzz -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target zip_reader_fuzz
mkdir -p "$build/zip-corpus" "$build/artifacts"
exec "$build/fuzz/zip_reader_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$build/zip-corpus" "$root/fuzz/corpus"
