#!/usr/bin/env bash
# Every test: installs what is missing, builds, and runs the unit and
# integration tests under the address + undefined-behaviour sanitizers, then
# the tests that run threads under the thread sanitizer; then the Windows
# launcher: its cross-build, its unit tests and end-to-end scenarios under Wine.
# The fuzz harnesses run for 30 s each in between.
#   test.sh          everything (what CI runs)
#   test.sh quick    the debug build's unit tests alone, in seconds: for the
#                    edit-build-test loop, never instead of the whole set
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
if [ "${1:-}" = quick ]; then
  cmake --preset debug >/dev/null
  cmake --build --preset debug -j "$jobs"
  ctest --preset debug -j "$jobs" -L unit
  exit
fi
for preset in asan tsan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz: every harness for 30 s"
bash scripts/fuzz.sh 30

echo "== Windows"
bash scripts/test-windows.sh build/asan
