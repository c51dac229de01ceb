#!/usr/bin/env bash
# Runs every benchmark of a build tree made with MORVANE_BENCH=ON and
# MORVANE_E2E_BUILD=ON. Speeds are reported as ratios against a baseline
# measured in the same run.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
echo "== client start-up and round trips"
/usr/bin/python3 "$here/bench_client.py" \
  --client "$build/e2e-client/morvane-client" --minimal "$build/bench/minimal_webview" \
  --page "$here/../dist/index.html" --wm-close "$build/tests/fakes/wm_close" \
  --cert "$build/e2e-tls/cert.pem" --key "$build/e2e-tls/key.pem"
