#!/usr/bin/env bash
# Every test: installs what is missing, builds, and runs the unit and
# integration tests under the address + undefined-behaviour sanitizers, then
# the tests that run threads under the thread sanitizer; then the Windows
# launcher: its cross-build, its unit tests and end-to-end scenarios under Wine.
# The fuzz harnesses run for 30 s each in between.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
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
