#!/usr/bin/env bash
# Runs the unit tests of an AddressSanitizer build tree three times in a row
# while twice as many busy processes as the machine has cores compete with
# them, so that a test that leans on the machine's speed shows itself.
#   scripts/stress-test.sh <build tree> [ctest jobs]
set -euo pipefail
tree="$1"
jobs="${2:-$(nproc)}"
rounds=3
busy=$(( 2 * $(nproc) ))

pids=()
stop_busy() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_busy EXIT
for _ in $(seq "$busy"); do
  ( trap 'exit 0' TERM; while :; do :; done ) &
  pids+=("$!")
done
echo "stress: $busy busy processes on $(nproc) cores"

for round in $(seq "$rounds"); do
  echo "stress: round $round of $rounds"
  ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$tree" -L unit -LE gtk --output-on-failure -j "$jobs"
done
echo "stress: $rounds rounds passed"
