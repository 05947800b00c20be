#!/usr/bin/env bash
# The Windows launcher: cross-builds the shipped 32-bit Launcher.exe (static,
# checked to need only system DLLs), then builds the Windows code for running
# under Wine against the local HTTPS content server, runs the unit tests there
# and the seven end-to-end scenarios in one fresh Wine prefix.
#   test-windows.sh LINUX_BUILD_DIR   (for content_server and its authority)
# Wine runs 32-bit programs only where this machine can run i386 code; where
# it cannot, the same code is built for x86_64 and run under wine64.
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
}

echo "== Windows: the shipped 32-bit Launcher.exe"
start=$(date +%s)
configure build/windows-i686 i686 -DLAUNCHER_BUILD_TESTS=OFF
cmake --build build/windows-i686 -j "$jobs" --target launcher
exe=build/windows-i686/Launcher.exe
file "$exe" | grep -q 'PE32 executable (GUI) Intel 80386' || { echo "FAIL: $exe is not a 32-bit GUI program"; exit 1; }
dlls=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
echo "imports: $dlls"
for dll in $dlls; do
  case $dll in
    advapi32.dll|bcrypt.dll|gdi32.dll|gdiplus.dll|kernel32.dll|msimg32.dll|msvcrt.dll|ole32.dll|shell32.dll|user32.dll|ws2_32.dll|crypt32.dll) ;;
    *) echo "FAIL: $exe needs $dll beside it"; exit 1 ;;
  esac
done
echo "built and checked in $(( $(date +%s) - start )) s"

if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  arch=i686 wine=/usr/lib/wine/wine
else
  arch=x86_64 wine=/usr/lib/wine/wine64
  echo "== this machine cannot run i386 code: the Windows code runs as x86_64 under wine64"
fi
echo "== Windows ($arch) build against the local server"
start=$(date +%s)
port=8443
configure "build/windows-$arch-local" "$arch" -DLAUNCHER_BASE_URL="https://localhost:$port/kzpnew/launcher/" \
  -DGAME_BASE_URL="https://localhost:$port/kzpnew/game/" -DCA_BUNDLE_PEM="$linux/tests/local-pki/ca.pem"
cmake --build "build/windows-$arch-local" -j "$jobs" --target launcher unit_tests_win record_args
echo "built in $(( $(date +%s) - start )) s"

prefix=$root/build/wine-unit-prefix
rm -rf "$prefix"
echo "== unit tests under Wine"
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  xvfb-run -a "$wine" "build/windows-$arch-local/tests/unit_tests_win.exe"
WINEPREFIX=$prefix "${wine/wine64/wineserver64}" -k 2>/dev/null || true

echo "== end-to-end scenarios under Wine"
version=$(sed -n 's/^LAUNCHER_VERSION:STRING=//p' "build/windows-$arch-local/CMakeCache.txt")
/usr/bin/python3 tests/e2e/wine_e2e.py --launcher "build/windows-$arch-local/Launcher.exe" \
  --starter "build/windows-$arch-local/tests/record_args.exe" --server "$linux/tests/content_server" \
  --pki "$linux/tests/local-pki" --source "$root" --work "build/wine-e2e" --port "$port" --version "$version" \
  --wine "$wine"
echo "windows: 2 passed, 0 failed"  # the unit tests and the scenarios (a failure above ends the script)
