#!/usr/bin/env bash
# Builds both programs and every test for Linux and for Windows, then runs all tests:
# natively, and for the Windows build under Wine. Fails when any build or test fails.
# The build folders are build/linux and build/windows (HT_BUILD_ROOT moves them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build_root=${HT_BUILD_ROOT:-$root/build}
jobs=${HT_JOBS:-$(nproc)}
cd "$root"

for preset in linux windows; do
  echo "== build: $preset"
  cmake --preset "$preset" -B "$build_root/$preset"
  cmake --build "$build_root/$preset" -j "$jobs"
done

failed=()
for preset in linux windows; do
  echo "== tests: $preset"
  if ! ctest --test-dir "$build_root/$preset" --output-on-failure; then
    failed+=("$preset")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "== FAILED: tests of ${failed[*]}"
  exit 1
fi
echo "== all tests passed (linux, windows)"
