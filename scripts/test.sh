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

# Short, bounded fuzz runs of the ZIP reader and the entry-name rules (ASan+UBSan);
# scripts/fuzz.sh runs them longer.
echo "== fuzz: ZIP reader, entry names and manifests, ${HT_FUZZ_SECONDS:-60} s each"
fuzz_failed=0
HT_FUZZ_BUILD="$build_root/fuzz" "$root/scripts/fuzz.sh" "${HT_FUZZ_SECONDS:-60}" >"$build_root/fuzz.log" 2>&1 || fuzz_failed=1
grep -E '^(== |Done |stat::number_of_executed_units|==[0-9]+==ERROR)' "$build_root/fuzz.log" || true
tail -n 3 "$build_root/fuzz.log"

# The Windows tests start persistent Wine servers (one per prefix the tests use side by side);
# they are stopped when this script ends, however it ends.
stop_wine() {
  local prefix
  for prefix in "$build_root"/windows/wineprefix "$build_root"/windows/wineprefix-*; do
    [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  done
}
trap stop_wine EXIT

failed=()
passed_total=0
failed_total=0
for preset in linux windows; do
  echo "== tests: $preset"
  log="$build_root/$preset/ctest.log"
  # Tests run side by side, each a CTest test of its own; the resource file gives each Wine
  # test running at once a prefix of its own (tests/CMakeLists.txt).
  if ! ctest --test-dir "$build_root/$preset" -j "$jobs" --output-on-failure \
    --resource-spec-file "$build_root/$preset/test-resources.json" 2>&1 | tee "$log"; then
    failed+=("$preset")
  fi
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed_total=$((failed_total + BASH_REMATCH[1]))
    passed_total=$((passed_total + BASH_REMATCH[2] - BASH_REMATCH[1]))
  else
    failed+=("$preset")
  fi
done
# Power cuts during a real native update, simulated at the block level (root only; it says why
# when it is skipped). A few minutes.
echo "== power-cut test"
if "$root/tests/powercut/run.sh" "$build_root/linux/Updater/updater" --strict-names 2>&1 | tee "$build_root/powercut.log"; then
  grep -q '^SKIP:' "$build_root/powercut.log" || passed_total=$((passed_total + 1))
else
  failed+=("power-cut")
  failed_total=$((failed_total + 1))
fi
if [ "$fuzz_failed" -ne 0 ]; then
  failed+=("fuzz")
  failed_total=$((failed_total + 1))
else
  passed_total=$((passed_total + 1))
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "== FAILED: ${failed[*]}"
  echo "tests: $passed_total passed, $failed_total failed"
  exit 1
fi
echo "== all tests passed (linux, windows, fuzz, power cuts)"
echo "tests: $passed_total passed, $failed_total failed"
