#!/usr/bin/env bash
# run.sh <fuzzer> <work folder> <corpus folder> [libFuzzer options...]
# Runs one fuzz target from a fresh work folder over the repository's corpus.
set -euo pipefail
fuzzer=$1 work=$2 corpus=$3
shift 3
rm -rf "$work"
mkdir -p "$work"
exec "$fuzzer" "$@" "$work" "$corpus"
