#!/usr/bin/env bash
# Installs what the build, the tests and the demonstration need and is not yet installed
# (Debian 12 or later, apt-get). Runs apt-get through sudo when not run as root.
set -euo pipefail

packages=(
  g++ cmake zlib1g-dev googletest                       # native build and tests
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
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
