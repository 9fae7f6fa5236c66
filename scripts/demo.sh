#!/usr/bin/env bash
# The demonstration: builds the programs natively and for Windows and shows what they do.
# First a real update of a sample installation folder (natively with the taskkill stand-in,
# under Wine with Wine's own taskkill), then the query tool's answers, from the Linux build
# (registry stand-in in a private folder) and from kelvane.exe under Wine (the registry of the
# build's own Wine prefix), each with one installed product seeded for productInfo to list.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build_root=${HT_BUILD_ROOT:-$root/build}
jobs=${HT_JOBS:-$(nproc)}
cd "$root"

# The Windows half starts a persistent Wine server for the build's prefix; it is stopped when
# this script ends, however it ends.
stop_wine() {
  [ -d "$build_root/windows/wineprefix" ] && WINEPREFIX="$build_root/windows/wineprefix" wineserver -k >/dev/null 2>&1 || true
}
trap stop_wine EXIT

for preset in linux windows; do
  echo "== build: $preset"
  cmake --preset "$preset" -B "$build_root/$preset" >/dev/null
  cmake --build "$build_root/$preset" -j "$jobs" --target kelvane updater harlowin taskkill
done
cmake --build "$build_root/linux" -j "$jobs" --target packsign htpack
htpack=$build_root/linux/htpack/htpack

# Signed packages: a throwaway key pair of the demonstration's own, made by htpack keygen, and
# a native updater built with its public key (the updaters above have no keys and install any
# package).
keys=$build_root/demo/keys
rm -rf "$keys"
mkdir -p "$keys"
echo "== htpack keygen -out maker"
"$htpack" keygen -out "$keys/maker" | sed 's/^/  /' 
echo "== build: linux with the key $keys/maker.pub.pem"
cmake --preset linux -B "$build_root/linux-signed" -DHT_BUILD_TESTS=OFF \
  -DHT_PACKAGE_KEYS="$keys/maker.pub.pem" -DHT_MIN_RELEASE=10 >/dev/null
cmake --build "$build_root/linux-signed" -j "$jobs" --target updater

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
  last_status=$status
  rm -f "$out" "$err"
}

# Each claim the demonstration prints is checked: "checked: <claim>" when it holds, "NOT MET:
# <claim>" otherwise, and the script then ends with status 1 after the rest of the show.
unmet=0
claim() {
  local text=$1
  shift
  if "$@"; then
    echo "  checked: $text"
  else
    echo "  NOT MET: $text"
    unmet=$((unmet + 1))
  fi
}
# Lines of the stand-in's record of its starts ($1: the record, $2: what the line starts with).
record_lines() {
  local n
  n=$(grep -c "^$2" "$1" 2>/dev/null) || true
  echo "${n:-0}"
}
# Waits up to $2 half-seconds until the command after it holds; its status is the command's.
wait_until() {
  local limit=$1 waited=0
  shift
  until "$@"; do
    [ "$waited" -ge "$limit" ] && return 1
    sleep 0.5
    waited=$((waited + 1))
  done
}
started_once_running() { [ "$(record_lines "$1" args=)" = 1 ] && [ "$(record_lines "$1" ended)" = 0 ]; }
started_twice() { [ "$(record_lines "$1" args=)" = 2 ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }
holds() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }

# A sample installation folder in $1 with the stand-in manager application ($2) and an update
# package update.zip beside it. The running application stays up for ten minutes unless it is
# stopped; the package's harlowin.wait-ms lets the restarted one end after a second.
make_sample() {
  local folder=$1 harlowin=$2
  rm -rf "$folder"
  mkdir -p "$folder/Manager/update" "$folder/package/plugins"
  cp "$harlowin" "$folder/Manager/harlowin.exe"
  printf 'version 1\n' >"$folder/Manager/version.txt"
  printf 'theme=dark\n' >"$folder/Manager/settings.ini"
  printf '600000\n' >"$folder/Manager/harlowin.wait-ms"
  printf 'version 2\n' >"$folder/package/version.txt"
  printf 'a new plug-in\n' >"$folder/package/plugins/report.dll"
  printf '1000\n' >"$folder/package/harlowin.wait-ms"
  (cd "$folder/package" && zip -qr ../update.zip .)
}

# Shows the installation folder after a run: its files (without update/), version.txt,
# update.log and the stand-in manager application's record of its starts.
show_installation() {
  local manager=$1
  echo "  files: $(cd "$manager" && find . -path ./update -prune -o -type f -print | sed 's|^\./||' | sort | tr '\n' ' ')"
  echo "  update/: $(ls "$manager/update" | tr '\n' ' ')"
  echo "  version.txt: $(cat "$manager/version.txt")"
  echo "  update/update.log:"
  sed 's/^/    /' "$manager/update/update.log"
  if [ -f "$manager/harlowin.started" ]; then
    echo "  harlowin.started (one line per start of the manager application):"
    sed 's/^/    /' "$manager/harlowin.started"
  fi
}

# $1: label; $2: sample folder; $3: function that turns a path into the updater's form;
# the rest: how to start a program of this build (before its path).
demo_update() {
  local label=$1 folder=$2 topath=$3
  shift 3
  local manager=$folder/Manager
  echo "-- a successful update: the running manager application is stopped, the package"
  echo "   installed and the application started again (-restart 1)"
  "$@" "$($topath "$manager/harlowin.exe")" </dev/null >/dev/null 2>&1 &
  local running=$!
  disown "$running"  # its end by taskkill is expected; no job notice
  # Until it has started (a cold Wine prefix takes a while), then a moment more, for Wine to
  # list its process for taskkill.
  if ! wait_until 240 started_once_running "$manager/harlowin.started"; then
    echo "  NOT MET: the manager application's stand-in was not running after 120 s; no update shown"
    kill "$running" 2>/dev/null || true
    unmet=$((unmet + 1))
    return
  fi
  sleep 1
  echo "   (running: $(cat "$manager/harlowin.started"))"
  show "$label -zip update.zip -dir Manager -restart 1" \
    "$@" "$updater_exe" -zip "$($topath "$folder/update.zip")" -dir "$($topath "$manager")" -restart 1
  claim "the update succeeded (exit status 0)" [ "$last_status" = 0 ]
  claim "the package is installed (version.txt: version 2, plugins/report.dll)" \
    eval 'holds "$manager/version.txt" "version 2" && [ -f "$manager/plugins/report.dll" ]'
  claim "the application was started again (a second start in harlowin.started)" \
    wait_until 60 started_twice "$manager/harlowin.started"
  claim "the running manager application was stopped (gone, and no end of it recorded before the restart)" \
    eval 'wait_until 20 gone "$running" && [ "$(sed -n 2p "$manager/harlowin.started" | cut -c1-5)" = args= ]'
  kill "$running" 2>/dev/null || true
  show_installation "$manager"

  echo "-- a failed install: the new package brings a file \"data\" where the installation has"
  echo "   a folder of that name (with the user's file in it), which no install may replace. The"
  echo "   run stops there and undoes what it did (exit status 1, no restart): the installation"
  echo "   folder is exactly as before, read-only version.txt included, and nothing of the package"
  echo "   (version 3, docs/readme.txt, data) stays"
  printf 'version 3\n' >"$folder/package/version.txt"
  printf 'a file of the package\n' >"$folder/package/data"
  mkdir -p "$folder/package/docs"
  printf 'what is new\n' >"$folder/package/docs/readme.txt"
  rm -f "$folder/update.zip" "$manager/harlowin.started"
  (cd "$folder/package" && zip -qr ../update.zip .)
  mkdir -p "$manager/data"
  printf 'the user\x27s settings\n' >"$manager/data/profile.db"
  chmod a-w "$manager/version.txt"
  local before after
  before=$(tree_listing "$manager")
  show "$label -zip update.zip -dir Manager -restart 1" \
    "$@" "$updater_exe" -zip "$($topath "$folder/update.zip")" -dir "$($topath "$manager")" -restart 1
  after=$(tree_listing "$manager")
  echo "  the installation folder before the run (mode, SHA-256 prefix of each file, path; update/"
  echo "  left out):"
  echo "$before" | sed 's/^/    /'
  claim "the run failed and undid what it did (exit status 1)" [ "$last_status" = 1 ]
  claim "after the run the installation folder is identical, entry for entry" [ "$before" = "$after" ]
  if [ "$before" != "$after" ]; then
    echo "  after the run (- before, + after):"
    diff <(echo "$before") <(echo "$after") | grep '^[<>]' | sed 's/^</    -/; s/^>/    +/'
  fi
  claim "no restart (harlowin.started not written)" eval '[ ! -e "$manager/harlowin.started" ]'
  show_installation "$manager"
  chmod u+w "$manager/version.txt"
}

# Every folder and file below $1 (update/ left out), one per line in name order: the mode, for
# a file the first 16 hex digits of its SHA-256, and the path.
tree_listing() {
  (cd "$1" && find . -path ./update -prune -o -print | LC_ALL=C sort | while read -r entry; do
    if [ -d "$entry" ]; then
      echo "$(stat -c %A "$entry") $(printf '%16s' '') $entry/"
    else
      echo "$(stat -c %A "$entry") $(sha256sum <"$entry" | cut -c1-16) $entry"
    fi
  done)
}

as_is() { echo "$1"; }
wine_path() { echo "Z:$(echo "$1" | tr / '\\')"; }

echo
echo "== updater, Linux build (taskkill stand-in from tests/programs first on PATH)"
make_sample "$build_root/demo/update-linux" "$build_root/linux/tests/harlowin"
mkdir -p "$build_root/demo/update-linux/bin"
cp "$build_root/linux/tests/taskkill" "$build_root/demo/update-linux/bin/taskkill"
updater_exe="$build_root/linux/Updater/updater"
PATH="$build_root/demo/update-linux/bin:$PATH" demo_update updater "$build_root/demo/update-linux" as_is env

echo
echo "== updater.exe, Windows build under Wine (Wine's own taskkill)"
make_sample "$build_root/demo/update-windows" "$build_root/windows/tests/harlowin.exe"
updater_exe="$build_root/windows/Updater/updater.exe"
WINEPREFIX="$build_root/windows/wineprefix" demo_update updater.exe "$build_root/demo/update-windows" wine_path \
  "$root/cmake/wine-run.sh"

echo
echo "== updater built with a key: signed packages (HT_PACKAGE_KEYS, HT_MIN_RELEASE=10)"
make_sample "$build_root/demo/update-signed" "$build_root/linux/tests/harlowin"
signed=$build_root/demo/update-signed
mkdir -p "$signed/bin"
cp "$build_root/linux/tests/taskkill" "$signed/bin/taskkill"
: >"$signed/bin/taskkill.ran"
packsign=$build_root/linux/packsign/packsign
updater_exe="$build_root/linux-signed/Updater/updater"
show "packsign -key maker.pem -release 12 -in update.zip -out signed.zip" \
  "$packsign" -key "$keys/maker.pem" -release 12 -in "$signed/update.zip" -out "$signed/signed.zip"
echo "-- the unsigned package is refused before anything is touched (taskkill not run)"
PATH="$signed/bin:$PATH" show "updater -zip update.zip -dir Manager" \
  "$updater_exe" -zip "$signed/update.zip" -dir "$signed/Manager"
claim "refused (exit status 2), taskkill not run, version.txt still version 1" \
  eval '[ "$last_status" = 2 ] && [ ! -s "$signed/bin/taskkill.ran" ] && holds "$signed/Manager/version.txt" "version 1"'
echo "-- one changed byte in the signed package: refused"
cp "$signed/signed.zip" "$signed/changed.zip"
printf 'X' | dd of="$signed/changed.zip" bs=1 seek=40 conv=notrunc 2>/dev/null
PATH="$signed/bin:$PATH" show "updater -zip changed.zip -dir Manager" \
  "$updater_exe" -zip "$signed/changed.zip" -dir "$signed/Manager"
claim "refused (exit status 2), taskkill not run, version.txt still version 1" \
  eval '[ "$last_status" = 2 ] && [ ! -s "$signed/bin/taskkill.ran" ] && holds "$signed/Manager/version.txt" "version 1"'
echo "  version.txt: $(cat "$signed/Manager/version.txt"); taskkill runs so far: $(wc -l <"$signed/bin/taskkill.ran")"
echo "-- the signed package is installed, and its release recorded"
PATH="$signed/bin:$PATH" show "updater -zip signed.zip -dir Manager" \
  "$updater_exe" -zip "$signed/signed.zip" -dir "$signed/Manager"
claim "installed (exit status 0, version 2) and release 12 recorded" \
  eval '[ "$last_status" = 0 ] && holds "$signed/Manager/version.txt" "version 2" && holds "$signed/Manager/update/installed.release" 12'
show_installation "$signed/Manager"
echo "  update/installed.release: $(cat "$signed/Manager/update/installed.release")"
echo "-- an older release, correctly signed, is refused"
"$packsign" -key "$keys/maker.pem" -release 11 -in "$signed/update.zip" -out "$signed/older.zip"
PATH="$signed/bin:$PATH" show "updater -zip older.zip -dir Manager" \
  "$updater_exe" -zip "$signed/older.zip" -dir "$signed/Manager"
claim "refused (exit status 2), release 12 still recorded" \
  eval '[ "$last_status" = 2 ] && holds "$signed/Manager/update/installed.release" 12'

echo
echo "== three releases shipped with htpack make, signed with the key above"
make_sample "$build_root/demo/releases" "$build_root/linux/tests/harlowin"
releases=$build_root/demo/releases
mkdir -p "$releases/bin"
cp "$build_root/linux/tests/taskkill" "$releases/bin/taskkill"
printf 'the user'"'"'s own notes\n' >"$releases/Manager/my-notes.txt"
# Release 21 ships a manual and a plug-in; 22 adds a plug-in; 23 drops the manual and the old
# plug-in.
for r in 21 22 23; do
  mkdir -p "$releases/r$r/plugins"
  printf 'version %s\n' "$r" >"$releases/r$r/version.txt"
  cp "$releases/Manager/harlowin.exe" "$releases/r$r/harlowin.exe"
done
mkdir -p "$releases/r21/docs" "$releases/r22/docs"
printf 'the manual\n' | tee "$releases/r21/docs/manual.txt" >"$releases/r22/docs/manual.txt"
printf 'old plug-in\n' | tee "$releases/r21/plugins/old.dll" >"$releases/r22/plugins/old.dll"
printf 'new plug-in\n' | tee "$releases/r22/plugins/new.dll" >"$releases/r23/plugins/new.dll"
old=()
for r in 21 22 23; do
  show "htpack make -new r$r ${old[*]:+-old r$((r - 1)) }-release $r -key maker.pem -out update-$r.zip" \
    "$htpack" make -new "$releases/r$r" "${old[@]}" -release "$r" -key "$keys/maker.pem" -out "$releases/update-$r.zip"
  old=(-old "$releases/r$r")
done
show "htpack show -in update-23.zip" "$htpack" show -in "$releases/update-23.zip"
show "htpack verify -in update-23.zip -keys maker.pub.pem" \
  "$htpack" verify -in "$releases/update-23.zip" -keys "$keys/maker.pub.pem"
for r in 21 22 23; do
  PATH="$releases/bin:$PATH" show "updater -zip update-$r.zip -dir Manager" \
    "$updater_exe" -zip "$releases/update-$r.zip" -dir "$releases/Manager"
  claim "release $r installed (exit status 0, version.txt: version $r)" \
    eval '[ "$last_status" = 0 ] && holds "$releases/Manager/version.txt" "version $r"'
done
show_installation "$releases/Manager"
claim "the files release 23 dropped are gone (docs/manual.txt, plugins/old.dll, and the emptied docs/)" \
  eval '[ ! -e "$releases/Manager/docs" ] && [ ! -e "$releases/Manager/plugins/old.dll" ]'
claim "the user's own file and the files no release listed stay (my-notes.txt, settings.ini)" \
  eval '[ -f "$releases/Manager/my-notes.txt" ] && [ -f "$releases/Manager/settings.ini" ]'

echo
echo "== release 24 shipped as a delta of release 23 (htpack make -delta), signed"
# Release 24 changes a large data file in a few places and the version: the delta carries a
# patch of the data file against release 23's, and nothing of the files that stayed the same.
cp -a "$releases/r23" "$releases/r24"
printf 'version 24\n' >"$releases/r24/version.txt"
awk 'BEGIN { for (i = 0; i < 40000; i++) printf "record %06d of the price list\n", i }' >"$releases/r23/data.txt"
sed 's/record 012345 of/record 012345 now of/; s/record 031000 of/record 031000 now of/' \
  "$releases/r23/data.txt" >"$releases/r24/data.txt"
# Release 23 with its data file, as installed before the delta.
show "htpack make -new r23 -old r22 -release 23 -key maker.pem -out update-23.zip" \
  "$htpack" make -new "$releases/r23" -old "$releases/r22" -release 23 -key "$keys/maker.pem" -out "$releases/update-23.zip"
PATH="$releases/bin:$PATH" show "updater -zip update-23.zip -dir Manager" \
  "$updater_exe" -zip "$releases/update-23.zip" -dir "$releases/Manager"
cp -a "$releases/Manager" "$releases/Other"
show "htpack make -new r24 -old r23 -delta -old-release 23 -release 24 -key maker.pem -out delta-24.zip" \
  "$htpack" make -new "$releases/r24" -old "$releases/r23" -delta -old-release 23 -release 24 \
  -key "$keys/maker.pem" -out "$releases/delta-24.zip"
show "htpack make -new r24 -old r23 -release 24 -key maker.pem -out update-24.zip (the full package)" \
  "$htpack" make -new "$releases/r24" -old "$releases/r23" -release 24 -key "$keys/maker.pem" -out "$releases/update-24.zip"
show "htpack show -in delta-24.zip" "$htpack" show -in "$releases/delta-24.zip"
echo "  delta-24.zip: $(stat -c %s "$releases/delta-24.zip") bytes; update-24.zip: $(stat -c %s "$releases/update-24.zip") bytes"
# Another installation of release 23 whose data file someone edited: the delta doesn't fit it.
sed -i 's/record 012345 of/record 012345 edited of/' "$releases/Other/data.txt"
PATH="$releases/bin:$PATH" show "updater -zip delta-24.zip -dir Other (data.txt edited)" \
  "$updater_exe" -zip "$releases/delta-24.zip" -dir "$releases/Other"
claim "the delta for another base is refused with status 5, naming data.txt, nothing touched" \
  eval '[ "$last_status" = 5 ] && holds "$releases/Other/version.txt" "version 23"'
PATH="$releases/bin:$PATH" show "updater -zip update-24.zip -dir Other (the full package instead)" \
  "$updater_exe" -zip "$releases/update-24.zip" -dir "$releases/Other"
claim "the full package installs release 24 there (exit status 0)" \
  eval '[ "$last_status" = 0 ] && holds "$releases/Other/version.txt" "version 24"'
PATH="$releases/bin:$PATH" show "updater -zip delta-24.zip -dir Manager" \
  "$updater_exe" -zip "$releases/delta-24.zip" -dir "$releases/Manager"
claim "the delta installs release 24 exactly (exit status 0, data.txt as release 24 has it)" \
  eval '[ "$last_status" = 0 ] && holds "$releases/Manager/version.txt" "version 24" && cmp -s "$releases/Manager/data.txt" "$releases/r24/data.txt"'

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

# One installed product: RT410's uninstall entry with the two values productInfo reads, and
# the device record in the installation folder that the entry's App Path names.
rt410_key='SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{7D21A0C4-3B8E-4F19-9A62-5E0C1B7F2D83}_is1'
rt410_version=4.1.0
make_product_folder() {
  rm -rf "$1"
  mkdir -p "$1"
  printf '; written by the product installer\r\n[RT410]\r\nDeviceId = 8F3C-22A1\r\n' >"$1/device.ini"
}
# The stand-in's value file: REG_SZ (type 1, little-endian) and UTF-16LE data with its NUL.
sz() {
  printf '\001\000\000\000'
  printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE
  printf '\000\000'
}

echo
echo "== kelvane, Linux build (registry stand-in under $build_root/demo/config/winreg)"
rm -rf "$build_root/demo/config"
mkdir -p "$build_root/demo/config"
product=$build_root/demo/products-linux/RT410
make_product_folder "$product"
key=$build_root/demo/config/winreg/HKEY_LOCAL_MACHINE/$(echo "$rt410_key" | tr '\\' /)
mkdir -p "$key"
sz "$product" >"$key/@Inno Setup: App Path"
sz "$rt410_version" >"$key/@DisplayVersion"
echo "(RT410 installed in $product)"
XDG_CONFIG_HOME="$build_root/demo/config" demo_kelvane kelvane "$build_root/linux/kelvane/kelvane"

echo
echo "== kelvane.exe, Windows build under Wine (registry of $build_root/windows/wineprefix)"
product=$build_root/demo/products-windows/RT410
make_product_folder "$product"
wine_reg_sz() {
  WINEPREFIX="$build_root/windows/wineprefix" "$root/cmake/wine-run.sh" reg add "HKLM\\$rt410_key" \
    /v "$1" /t REG_SZ /d "$2" /f >/dev/null
}
wine_reg_sz "Inno Setup: App Path" "$(wine_path "$product")"
wine_reg_sz DisplayVersion "$rt410_version"
echo "(RT410 installed in $(wine_path "$product"))"
WINEPREFIX="$build_root/windows/wineprefix" demo_kelvane kelvane.exe \
  "$root/cmake/wine-run.sh" "$build_root/windows/kelvane/kelvane.exe"

if [ "$unmet" -gt 0 ]; then
  echo
  echo "== $unmet of the demonstration's claims not met"
  exit 1
fi
