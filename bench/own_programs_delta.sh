#!/usr/bin/env bash
# What a delta saves on this project's own Windows programs: builds the programs of the Windows
# preset (updater, kelvane, htpack, packsign: those of them the commit has) at two commits, each
# in a scratch checkout of its own (`git worktree add`), puts each build's .exe files in a release
# folder, and makes from them release 2's full package with a manifest and its delta against
# release 1 with this tree's native htpack; prints both sizes and their ratio, and checks the delta
# (`htpack verify -old`: its patches applied to release 1 give release 2).
#
#   bench/own_programs_delta.sh [OLD [NEW]]    the commits, default main~30 and main
#
# Environment: HT_OWN_WORK (scratch folder, default /tmp/ht-own-delta), HT_OWN_JOBS (build jobs,
# default 6), HT_BENCH_BUILD (the native Release build whose htpack makes the packages, default
# build-bench; built when its htpack is missing), HT_OWN_THIRD_PARTY (the fetched sources the
# Windows build needs, copied into each checkout's build/; default the main checkout's
# build/third_party), HT_OWN_KEEP (1: keep the checkouts and their builds).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
old_rev="${1:-main~30}"
new_rev="${2:-main}"
work="${HT_OWN_WORK:-/tmp/ht-own-delta}"
jobs="${HT_OWN_JOBS:-6}"
build="${HT_BENCH_BUILD:-$root/build-bench}"
common="$(git -C "$root" rev-parse --path-format=absolute --git-common-dir)"
third_party="${HT_OWN_THIRD_PARTY:-$(dirname "$common")/build/third_party}"
programs=(updater kelvane htpack packsign)

htpack="$build/htpack/htpack"
if [ ! -x "$htpack" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHT_WERROR=ON >/dev/null
  cmake --build "$build" -j"$jobs" --target htpack
fi

mkdir -p "$work"
git -C "$root" worktree prune  # checkouts of an earlier run whose folder is gone
checkouts=()
cleanup() {
  if [ "${HT_OWN_KEEP:-0}" != 1 ]; then
    for src in "${checkouts[@]}"; do git -C "$root" worktree remove --force "$src" || true; done
  fi
}
trap cleanup EXIT

# Builds the programs of commit $2 in the checkout $work/src-$1 and copies them to $work/release-$1.
build_release() {
  local side="$1" rev="$2" src="$work/src-$1" out="$work/release-$1" made=() target
  if [ ! -d "$src" ]; then
    git -C "$root" worktree add --detach "$src" "$rev" >/dev/null
  else
    git -C "$src" checkout --detach --quiet "$rev"
  fi
  checkouts+=("$src")
  mkdir -p "$src/build"
  if [ -d "$third_party" ] && [ ! -e "$src/build/third_party" ]; then cp -a "$third_party" "$src/build/"; fi
  (cd "$src" && cmake --preset windows -B build/windows >/dev/null)
  for target in "${programs[@]}"; do
    if grep -rqE --include=CMakeLists.txt "add_executable\($target( |\$)" "$src"; then made+=("$target"); fi
  done
  cmake --build "$src/build/windows" -j"$jobs" --target "${made[@]}" >/dev/null
  rm -rf "$out"
  mkdir -p "$out"
  for target in "${made[@]}"; do
    cp "$(find "$src/build/windows" -name "$target.exe" -not -path "*/tests/*" | head -n 1)" "$out/"
    # As a maker ships a release: without the debugging sections the build leaves in.
    x86_64-w64-mingw32-strip --strip-debug "$out/$target.exe"
  done
}

build_release old "$old_rev"
build_release new "$new_rev"

"$htpack" make -new "$work/release-new" -old "$work/release-old" -release 2 -out "$work/full.zip" >/dev/null
"$htpack" make -new "$work/release-new" -old "$work/release-old" -delta -old-release 1 -release 2 \
  -out "$work/delta.zip" >/dev/null
echo "htpack verify -old: $("$htpack" verify -in "$work/delta.zip" -old "$work/release-old")"

full=$(stat -c %s "$work/full.zip")
delta=$(stat -c %s "$work/delta.zip")
echo "old: $(git -C "$root" log -1 --format='%h %s' "$old_rev")"
echo "new: $(git -C "$root" log -1 --format='%h %s' "$new_rev")"
for exe in "$work"/release-new/*.exe; do
  name=$(basename "$exe")
  before=$([ -f "$work/release-old/$name" ] && stat -c %s "$work/release-old/$name" || echo "-")
  echo "  $name: $before -> $(stat -c %s "$exe") bytes"
done
echo "full package with a manifest: $full bytes"
echo "delta: $delta bytes"
awk -v d="$delta" -v f="$full" 'BEGIN { printf "delta / full: %.3f (target <= 0.25)\n", d / f }'
