#!/usr/bin/env bash
# The power-cut test: builds blocklog (libfuse3) and runs powercut.py with the native updater:
# on ext4, and on exFAT through exfat-fuse where it is installed (scripts/setup.sh installs it).
#
#   tests/powercut/run.sh [<updater>] [powercut.py options]
#
# The updater defaults to build/linux/Updater/updater. Root only: elsewhere it says why it is
# skipped and ends with 0, as it does when the machine refuses FUSE, loop devices or mounts.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
updater="$root/build/linux/Updater/updater"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  updater="$1"
  shift
fi
# The updater runs from a work folder of its own: a relative path is made absolute first.
if [ -e "$updater" ]; then
  updater="$(cd "$(dirname "$updater")" && pwd)/$(basename "$updater")"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: power-cut test: needs root (loop devices, FUSE, mounts)"
  exit 0
fi
if ! pkg-config --exists fuse3; then
  echo "SKIP: power-cut test: libfuse3-dev is not installed (scripts/setup.sh installs it)"
  exit 0
fi
if [ ! -x "$updater" ]; then
  echo "power-cut test: no updater at $updater (build the native build first)" >&2
  exit 2
fi

bin="$(mktemp -d)"
trap 'rm -rf "$bin"' EXIT
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra -Werror -o "$bin/blocklog" "$here/blocklog.c" $(pkg-config --cflags --libs fuse3)

status=0
python3 "$here/powercut.py" --updater "$updater" --blocklog "$bin/blocklog" "$@" || status=$?
if [ "$status" -eq 77 ]; then
  exit 0
fi
exit "$status"
