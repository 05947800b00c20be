#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset fuzz, clang) and runs each for the
# given number of seconds (default 60) from its seed corpus. A crash ends the
# script with the harness's own report; the input that caused it is kept in
# build/fuzz/findings/.
#   fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

build=build/fuzz
mkdir -p "$build/findings"
for harness in game_manifest launcher_manifest news decompress webp chunk_list release place_journal install_state; do
  # New inputs go to a scratch corpus: the seeds in the tree stay as committed.
  work=$build/corpus/$harness
  mkdir -p "$work"
  log=$build/findings/$harness.log
  echo "== fuzz $harness for $seconds s"
  if ! "$build/tests/fuzz/${harness}_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
      -artifact_prefix="$build/findings/${harness}-" -print_final_stats=1 "$work" "tests/fuzz/corpus/$harness" \
      >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAIL: $harness found a fault (input and log in $build/findings)"
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | tr '\n' ' '; echo
done
echo "fuzz: 8 harnesses ran $seconds s each without a finding"
