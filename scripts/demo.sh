#!/usr/bin/env bash
# The demonstration: builds the programs natively and for Windows and shows what they do.
# For now: the query tool's answers, from the Linux build (registry stand-in in a private
# folder) and from kelvane.exe under Wine (the registry of the build's own Wine prefix).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build_root=${HT_BUILD_ROOT:-$root/build}
jobs=${HT_JOBS:-$(nproc)}
cd "$root"

for preset in linux windows; do
  echo "== build: $preset"
  cmake --preset "$preset" -B "$build_root/$preset" >/dev/null
  cmake --build "$build_root/$preset" -j "$jobs" --target kelvane
done

# Runs one command, then shows its standard output, its standard error and its exit status.
show() {
  local label=$1
  shift
  echo "\$ $label"
  local out err status=0
  out=$(mktemp)
  err=$(mktemp)
  "$@" >"$out" 2>"$err" || status=$?
  if [ -s "$out" ]; then
    echo "  stdout: $(cat "$out")"
  fi
  if [ -s "$err" ]; then
    echo "  stderr:"
    sed 's/^/    /' "$err"
  fi
  echo "  exit status $status"
  rm -f "$out" "$err"
}

# The query tool's questions, in an order that shows the login cache's life.
demo_kelvane() {
  local name=$1
  shift
  show "$name" "$@"
  show "$name -method productInfo" "$@" -method productInfo
  show "$name -method writeReg -user demo-user -phone 13800000000" "$@" -method writeReg -user demo-user -phone 13800000000
  show "$name -method readReg" "$@" -method readReg
  show "$name -method=deleteReg" "$@" -method=deleteReg
  show "$name -method readReg" "$@" -method readReg
  show "$name -method ReadReg" "$@" -method ReadReg
  show "$name -h" "$@" -h
  show "$name -restart 1" "$@" -restart 1
}

echo
echo "== kelvane, Linux build (registry stand-in under $build_root/demo/config/winreg)"
rm -rf "$build_root/demo/config"
mkdir -p "$build_root/demo/config"
XDG_CONFIG_HOME="$build_root/demo/config" demo_kelvane kelvane "$build_root/linux/kelvane/kelvane"

echo
echo "== kelvane.exe, Windows build under Wine (registry of $build_root/windows/wineprefix)"
WINEPREFIX="$build_root/windows/wineprefix" demo_kelvane kelvane.exe \
  "$root/cmake/wine-run.sh" "$build_root/windows/kelvane/kelvane.exe"
