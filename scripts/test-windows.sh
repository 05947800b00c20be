#!/usr/bin/env bash
# The Windows launcher: cross-builds the shipped 32-bit Launcher.exe and
# Publisher.exe (static, checked to need only system DLLs), then builds the
# Windows code for running under Wine against the local HTTPS content server,
# runs the unit tests there, a smoke run of Publisher.exe, and the eight
# end-to-end scenarios in one fresh Wine prefix.
#   test-windows.sh LINUX_BUILD_DIR   (for content_server and its authority)
# Wine runs 32-bit programs only where this machine can run i386 code; where
# it cannot, the same code is built for x86_64 and run under wine64
# (LAUNCHER_WINE_ARCH=x86_64 takes that path anyway, to try it here). The
# scenarios run in a network namespace of their own where the machine allows
# it, so that the build's fixed port is free. Ends with the count of what ran.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
linux=${1:?the Linux build folder, e.g. build/asan}
linux=$(cd "$linux" && pwd)
bash scripts/setup-windows.sh
jobs=$(nproc)

configure() {  # folder arch [cmake args...]
  local folder=$1 arch=$2
  shift 2
  local prefix
  prefix=$(bash scripts/build-windows-deps.sh "$arch" | tail -n1)
  cmake -S . -B "$folder" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" \
    -DLAUNCHER_WINDOWS_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  local stale
  stale=$(grep -E '^[^:]*:(FILE)?PATH=' "$folder/CMakeCache.txt" | grep -o "windows-deps/[^/;]*" | sort -u |
          grep -vx "windows-deps/${prefix##*/}" || true)
  [ -z "$stale" ] || { echo "FAIL: $folder still finds libraries under $stale"; exit 1; }
}

stop_wine() {  # WINEPREFIX: ends its wineserver with every program in it, and makes sure that none is left
  WINEPREFIX=$1 /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$1 /usr/lib/wine/wineserver -w 2>/dev/null || true
  local left
  left=$(grep -lzxF "WINEPREFIX=$1" /proc/[0-9]*/environ 2>/dev/null | wc -l || true)
  [ "$left" -eq 0 ] || { echo "FAIL: $left programs of the Wine prefix $1 still run"; exit 1; }
}

echo "== Windows: the shipped 32-bit Launcher.exe and Publisher.exe"
start=$(date +%s)
configure build/windows-i686 i686 -DLAUNCHER_BUILD_TESTS=OFF
cmake --build build/windows-i686 -j "$jobs" --target launcher publisher
for program in "Launcher.exe:GUI" "Publisher.exe:console"; do
  exe=build/windows-i686/${program%%:*}
  kind=$(file "$exe")
  [[ $kind == *"PE32 executable (${program##*:}) Intel 80386"* ]] ||
    { echo "FAIL: $exe is not a 32-bit ${program##*:} program"; exit 1; }
  dlls=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  echo "$exe imports: $dlls"
  for dll in $dlls; do
    case $dll in
      advapi32.dll|bcrypt.dll|gdi32.dll|gdiplus.dll|kernel32.dll|msimg32.dll|msvcrt.dll|ole32.dll|shell32.dll|user32.dll|ws2_32.dll|crypt32.dll) ;;
      *) echo "FAIL: $exe needs $dll beside it"; exit 1 ;;
    esac
  done
done
launcher=build/windows-i686/Launcher.exe
# Read whole first: grep -q ending a pipe early would fail it under pipefail.
headers=$(i686-w64-mingw32-objdump -p "$launcher")
sections=$(i686-w64-mingw32-objdump -h "$launcher")
grep -q 'large address aware' <<<"$headers" || { echo "FAIL: $launcher is not large-address-aware"; exit 1; }
! grep -q '\.debug' <<<"$sections" || { echo "FAIL: $launcher carries debug sections"; exit 1; }
echo "$launcher: $(stat -c %s "$launcher") bytes, large-address-aware, stripped"
echo "built and checked in $(( $(date +%s) - start )) s"

if [ "${LAUNCHER_WINE_ARCH:-}" != x86_64 ] && /usr/lib/wine/wine --version >/dev/null 2>&1; then
  arch=i686 wine=/usr/lib/wine/wine
else
  arch=x86_64 wine=/usr/lib/wine/wine64
  if [ "${LAUNCHER_WINE_ARCH:-}" = x86_64 ]; then
    echo "== LAUNCHER_WINE_ARCH=x86_64: the Windows code runs as x86_64 under wine64"
  else
    echo "== this machine cannot run i386 code: the Windows code runs as x86_64 under wine64"
  fi
fi
echo "== Windows ($arch) build against the local server"
start=$(date +%s)
port=8443
configure "build/windows-$arch-local" "$arch" -DLAUNCHER_BASE_URL="https://localhost:$port/kzpnew/launcher/" \
  -DGAME_BASE_URL="https://localhost:$port/kzpnew/game/" -DCA_BUNDLE_PEM="$linux/tests/local-pki/ca.pem"
cmake --build "build/windows-$arch-local" -j "$jobs" --target launcher publisher unit_tests_win record_args
echo "built in $(( $(date +%s) - start )) s"

prefix=$root/build/wine-unit-prefix
rm -rf "$prefix"
echo "== unit tests under Wine"
unitLog=$root/build/wine-unit-tests.log
unitStatus=0
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  xvfb-run -a "$wine" "build/windows-$arch-local/tests/unit_tests_win.exe" 2>&1 | tee "$unitLog" || unitStatus=$?
stop_wine "$prefix"
count() {  # pattern file: the number that the pattern's group captures, or 0
  local n
  n=$(sed -n "s/$1/\1/p" "$2" | tail -n1)
  echo "${n:-0}"
}
unitPassed=$(count '^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*' "$unitLog")
unitFailed=$(count '^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*' "$unitLog")
unitEnded=$(grep -c '^\[==========\] .* ran\.' "$unitLog" || true)

echo "== Publisher.exe under Wine: publish, verify (also by the Linux publisher), refuse"
smoke=$root/build/wine-publisher
rm -rf "$smoke"
mkdir -p "$smoke/src/maps" "$smoke/bad"
printf 'harbour\n' > "$smoke/src/maps/harbor.dat"
printf 'thai\n' > "$smoke/src/$(printf '\xe0\xb9\x84\xe0\xb8\x97\xe0\xb8\xa2').dat"
: > "$smoke/src/empty.dat"
printf 'x' > "$smoke/bad/con.txt"
publisherChecks=0 publisherFailed=0
check() {  # what expected-status command...
  local what=$1 expected=$2 status=0
  shift 2
  "$@" >>"$smoke/log" 2>&1 || status=$?
  publisherChecks=$((publisherChecks + 1))
  if [ "$status" -ne "$expected" ]; then
    publisherFailed=$((publisherFailed + 1))
    echo "FAIL [publisher] $what: status $status, expected $expected (log: $smoke/log)"
  fi
}
runWine() { WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" "$@"; }
publisher=$root/build/windows-$arch-local/Publisher.exe
cd "$smoke"
check "game" 0 runWine "$publisher" game src out --level 3
check "verify" 0 runWine "$publisher" verify out
check "verify by the Linux publisher" 0 "$linux/publisher" verify out
check "a device name refused" 1 runWine "$publisher" game bad out2
cd "$root"
stop_wine "$prefix"
echo "publisher: $((publisherChecks - publisherFailed)) passed, $publisherFailed failed"

echo "== end-to-end scenarios under Wine"
version=$(sed -n 's/^LAUNCHER_VERSION:STRING=//p' "build/windows-$arch-local/CMakeCache.txt")
e2eLog=$root/build/wine-e2e.log
e2eStatus=0
bash scripts/own-network.sh /usr/bin/python3 tests/e2e/wine_e2e.py --launcher "build/windows-$arch-local/Launcher.exe" \
  --starter "build/windows-$arch-local/tests/record_args.exe" --server "$linux/tests/content_server" \
  --pki "$linux/tests/local-pki" --source "$root" --work "build/wine-e2e" --port "$port" --version "$version" \
  --wine "$wine" 2>&1 | tee "$e2eLog" || e2eStatus=$?
scenariosPassed=$(grep -c '^PASS \[' "$e2eLog" || true)
scenariosFailed=$(grep -c '^FAIL \[' "$e2eLog" || true)

unitNote="" scenarioNote=""
[ "$unitEnded" -gt 0 ] || unitNote=" (the test program did not finish)"
[ "$unitStatus" -eq 0 ] || [ "$unitFailed" -gt 0 ] || unitNote+=" (exit status $unitStatus)"
[ "$e2eStatus" -eq 0 ] || [ "$scenariosFailed" -gt 0 ] || scenarioNote=" (exit status $e2eStatus)"
echo "windows ($arch): unit tests $unitPassed passed, $unitFailed failed$unitNote;" \
  "publisher $((publisherChecks - publisherFailed)) passed, $publisherFailed failed;" \
  "scenarios $scenariosPassed passed, $scenariosFailed failed$scenarioNote"
[ "$unitStatus" -eq 0 ] && [ "$unitEnded" -gt 0 ] && [ "$publisherChecks" -eq 4 ] && [ "$publisherFailed" -eq 0 ] &&
  [ "$e2eStatus" -eq 0 ]
