#!/usr/bin/env bash
# Installs what the build, the tests and the demonstration need and is not yet installed
# (Debian 12 or later, apt-get). Runs apt-get through sudo when not run as root. Then fetches
# the sources of the distribution's libzstd for the Windows build (see fetch_zstd below).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  g++ cmake zlib1g-dev googletest                       # native build and tests
  libzstd-dev dpkg-dev                                   # binary patches; `apt-get source` of libzstd
  libssl-dev openssl                                     # signed packages: libcrypto, throwaway test keys
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev          # Windows cross build
  wine64 wine                                            # Windows tests and demonstration
  zip unzip p7zip-full libarchive-tools python3          # archives made by real tools for the tests
  clang libclang-rt-dev                                  # sanitizer and fuzz builds
  fuse3 libfuse3-dev pkgconf e2fsprogs                   # the power-cut test (root only)
  exfat-fuse exfatprogs                                  # its exFAT run
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi

# Debian ships no MinGW build of libzstd: the Windows build compiles the sources of the
# distribution's own libzstd (cmake/zstd.cmake), unpacked once into build/third_party/zstd
# (never committed) with the version they came from in build/third_party/zstd/.ht-version.
# They come from `apt-get source`, through a private, temporary copy of this machine's package
# sources with their source entries enabled and private lists, so the machine's apt set-up stays
# as it is. The version cmake/zstd-version.txt names is taken first; when it can't be had (a
# suite's files can go missing), the other versions the sources offer, newest first.
fetch_zstd() {
  local cache=$root/build/third_party
  local pinned have
  pinned=$(tr -d '[:space:]' <"$root/cmake/zstd-version.txt")
  have=$(cat "$cache/zstd/.ht-version" 2>/dev/null || true)
  if [ "$have" = "$pinned" ] && [ -f "$cache/zstd/lib/zstd.h" ]; then
    return 0
  fi

  local work
  work=$(mktemp -d)
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" EXIT
  mkdir -p "$work/sources.list.d" "$work/lists/partial"
  : >"$work/sources.list"
  local f
  # One-line entries: `deb [options] URI suite components` becomes `deb-src ...`.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -nE 's/^[[:space:]]*deb(-src)?([[:space:]])/deb-src\2/p' "$f" >>"$work/sources.list"
  done
  # deb822 entries: a stanza of binary packages gets its source packages instead.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'tolower($1) == "types:" && /[[:space:]]deb([[:space:]]|$)/ { print "Types: deb-src"; next } { print }' \
      "$f" >"$work/sources.list.d/$(basename "$f")"
  done
  local apt=(-q -o "Dir::Etc::SourceList=$work/sources.list"
    -o "Dir::Etc::SourceParts=$work/sources.list.d" -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=")
  echo "Reading the package sources' source lists for libzstd"
  # A source without source packages (a third-party repository) fails here; the others still count.
  apt-get "${apt[@]}" update >"$work/update.log" 2>&1 ||
    grep -E '^(E|W):' "$work/update.log" || true

  local versions=() v i j
  mapfile -t versions < <(apt-cache "${apt[@]}" showsrc --only-source libzstd 2>/dev/null |
    sed -n 's/^Version: //p' | sort -u)
  # Newest first (Debian's version order), then the pinned one ahead of them all.
  for ((i = 1; i < ${#versions[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      dpkg --compare-versions "${versions[j]}" gt "${versions[j - 1]}" || break
      v=${versions[j]}
      versions[j]=${versions[j - 1]}
      versions[j - 1]=$v
    done
  done
  local candidates=()
  for v in "${versions[@]}"; do
    if [ "$v" = "$pinned" ]; then
      candidates=("$v" "${candidates[@]}")
    else
      candidates+=("$v")
    fi
  done
  if [ ${#candidates[@]} -eq 0 ]; then
    echo "setup: no package source offers the source package libzstd" >&2
    return 1
  fi

  local unpacked
  for v in "${candidates[@]}"; do
    rm -rf "$work/src" && mkdir "$work/src"
    # As root, apt downloads as its own user, who must be able to write there.
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
      chmod 755 "$work" && chown _apt "$work/src"
    fi
    echo "Fetching the sources of libzstd $v"
    if (cd "$work/src" && apt-get "${apt[@]}" source --only-source "libzstd=$v" >"$work/source.log" 2>&1); then
      unpacked=$(find "$work/src" -mindepth 2 -maxdepth 3 -path '*/lib/zstd.h' -print -quit)
      if [ -n "$unpacked" ]; then
        unpacked=${unpacked%/lib/zstd.h}
        echo "$v" >"$unpacked/.ht-version"
        mkdir -p "$cache"
        rm -rf "$cache/zstd"
        mv "$unpacked" "$cache/zstd"
        if [ "$v" != "$pinned" ]; then
          echo "setup: libzstd $pinned (cmake/zstd-version.txt) can't be had; the Windows build uses $v"
        fi
        echo "libzstd $v unpacked in $cache/zstd"
        return 0
      fi
    fi
    grep -E '^(E|W):' "$work/source.log" || tail -n 3 "$work/source.log"
  done
  echo "setup: can't fetch the sources of libzstd (tried ${candidates[*]})" >&2
  return 1
}
fetch_zstd
