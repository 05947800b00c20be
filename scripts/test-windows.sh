#!/usr/bin/env bash
# The Windows launcher: cross-builds the shipped 32-bit Launcher.exe and
# Publisher.exe, which ctest checks as they ship (PE kind, system DLLs only,
# the launcher large-address-aware and stripped); then builds the Windows
# code against the local HTTPS content server, and ctest runs under Wine its
# unit tests, a smoke run of Publisher.exe and the thirteen end-to-end scenarios
# (signed releases, with keys made here once).
#   test-windows.sh LINUX_BUILD_DIR   (its publisher, content_server and authority)
# Wine runs 32-bit programs only where this machine can run i386 code; where
# it cannot, the same code is built for x86_64 and run under wine64
# (LAUNCHER_WINE_ARCH=x86_64 takes that path anyway, to try it here). Ends
# with what ctest counted; fails if any test failed or did not run.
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

# Under Xvfb, not on a display of this machine. Sets ctestStatus.
run_ctest() {  # folder report [ctest args...]
  local folder=$1 report=$2
  shift 2
  rm -f "$report"
  ctestStatus=0
  xvfb-run -a ctest --test-dir "$folder" --output-on-failure --output-junit "$report" "$@" || ctestStatus=$?
}

counted() {  # report prefix [--show]: what ctest counted of the tests named so, in passed, failed and skipped
  local said
  said=$(python3 scripts/ctest_counts.py "$@")
  [ "${3:-}" != --show ] || sed '$d' <<<"$said" | grep -v '^$' || true
  read -r passed failed skipped <<<"$(tail -n1 <<<"$said")"
}

echo "== Windows: the shipped 32-bit Launcher.exe and Publisher.exe"
start=$(date +%s)
configure build/windows-i686 i686 -DLAUNCHER_BUILD_TESTS=OFF
cmake --build build/windows-i686 -j "$jobs" --target launcher publisher
run_ctest build/windows-i686 "$root/build/windows-i686/ctest-report.xml" -L program
counted "$root/build/windows-i686/ctest-report.xml" program. --show
echo "shipped programs: $passed passed, $failed failed; built and checked in $(( $(date +%s) - start )) s"
if [ "$ctestStatus" -ne 0 ] || [ "$passed" -ne 2 ]; then
  echo "FAIL: the shipped programs are not as they must ship"
  exit 1
fi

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
local=build/windows-$arch-local
# A studio that signs its releases: the exe under test trusts a root made
# here once, and every scenario's content is signed under it.
keys=$root/$local-keys
if [ ! -f "$keys/root.key" ] || [ ! -f "$keys/release.key" ]; then
  rm -rf "$keys"
  mkdir -p "$keys"
  "$linux/publisher" keys new "$keys/root" >/dev/null
  "$linux/publisher" keys new "$keys/release" >/dev/null
fi
"$linux/publisher" keys sign-release-key "$keys/root.key" "$keys/release.pub" --version 1 --out "$keys/release-keys.json" >/dev/null
configure "$local" "$arch" -DLAUNCHER_BASE_URL="https://localhost:$port/kzpnew/launcher/" \
  -DGAME_BASE_URL="https://localhost:$port/kzpnew/game/" -DCA_BUNDLE_PEM="$linux/tests/local-pki/ca.pem" \
  -DLAUNCHER_LINUX_BUILD_DIR="$linux" -DLAUNCHER_ROOT_KEYS="$(cat "$keys/root.pub")" -DLAUNCHER_SIGNING_KEYS="$keys"
cmake --build "$local" -j "$jobs"
echo "built in $(( $(date +%s) - start )) s"

echo "== under Wine: unit tests, Publisher.exe (publish, verify, also by the Linux publisher, refuse), scenarios"
report=$root/$local/ctest-report.xml
run_ctest "$local" "$report" -j "$jobs" -LE program
wineStatus=$ctestStatus
# Whatever a test left running in the prefixes ends here, and counts as a failure.
for prefix in "$local/tests/wine-prefix" "$local/tests/wine-e2e/shared/prefix"; do
  bash scripts/wine-run.sh "$wine" "$root/$prefix" --stop || wineStatus=1
done

summary="" anyFailed=0
group() {  # name prefix expected: adds what ctest counted for the tests named so; expected 0: any number but none
  counted "$report" "$2"
  local ran=$((passed + failed + skipped))
  summary+="; $1 $passed passed, $failed failed"
  [ "$skipped" -eq 0 ] || summary+=" ($skipped skipped)"
  if [ "$ran" -eq 0 ] || { [ "$3" -gt 0 ] && [ "$ran" -ne "$3" ]; }; then
    summary+=" ($ran listed)"
    anyFailed=1
  fi
  [ "$failed" -eq 0 ] || anyFailed=1
}
group "unit tests" wine.unit. 0
group publisher wine.publisher. 4
group scenarios wine.scenario. 14
[ "$wineStatus" -eq 0 ] || [ "$anyFailed" -eq 1 ] || summary+=" (and a failure above: ctest exit status $ctestStatus)"
echo "windows ($arch): ${summary#; }"
[ "$wineStatus" -eq 0 ] && [ "$anyFailed" -eq 0 ]
