#!/usr/bin/env bash
# Runs a Windows program under Wine with a private prefix in the build folder.
# WINEPREFIX may be set by the caller; otherwise the prefix lives beside the build's CMakeCache.txt.
set -e
find_build_dir() {
  local dir=$1
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] && echo "$dir"
}
if [ -z "${WINEPREFIX:-}" ]; then
  # The build folder holding the program, else the one holding the current folder.
  dir=""
  [ -n "${1:-}" ] && dir=$(find_build_dir "$(cd "$(dirname "$1")" 2>/dev/null && pwd)" || true)
  [ -n "$dir" ] || dir=$(find_build_dir "$PWD" || true)
  [ -n "$dir" ] || dir=$PWD
  # A test that ctest gave a lane of the "wine" resource (tests/CMakeLists.txt) runs in that
  # lane's prefix, so tests running side by side share no Wine server: lane 0 is the build's
  # usual prefix, lane N is wineprefix-N.
  lane=""
  if [[ ${CTEST_RESOURCE_GROUP_0_WINE:-} =~ ^id:([0-9]+), ]] && [ "${BASH_REMATCH[1]}" != 0 ]; then
    lane="-${BASH_REMATCH[1]}"
  fi
  export WINEPREFIX="$dir/wineprefix$lane"
fi
export WINEDEBUG=-all
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export LANG=${LANG:-C.UTF-8}
wine=wine
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
mkdir -p "$WINEPREFIX"
# The prefix's background processes (services, winedevice) must not inherit the caller's
# pipes, or a caller that reads our output to its end (ctest, a test) waits forever. So the
# server and the prefix are started here with every stream on /dev/null, and kept warm.
# `wineserver -p` ends with 0 when it started the server and 2 when one already runs; a running
# server was started (and its prefix booted) here before, so only a new one is booted, which
# saves the boot's fraction of a second on every program started in a warm prefix.
server=0
wineserver -p </dev/null >/dev/null 2>&1 || server=$?
if [ "$server" != 2 ]; then
  "$wine" wineboot </dev/null >/dev/null 2>&1 || true
fi
exec "$wine" "$@"
