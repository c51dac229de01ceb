#!/usr/bin/env bash
# fuzz-all.sh <build folder> <seconds>
# Runs every fuzz target of the build for <seconds> each. New inputs collect
# in <build>/fuzz/long/<name>/ and are kept from one run to the next; a
# crashing input is written beside them and stops the run with its report.
set -euo pipefail
build=$1 seconds=$2
source_dir=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }
for fuzzer in "${targets[@]}"; do
  name=$(basename "$fuzzer" _fuzz)
  work="$build/fuzz/long/$name"
  mkdir -p "$work"
  options=(-max_total_time="$seconds" -timeout=120 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$work/crash-")
  [ -f "$source_dir/$name.dict" ] && options+=(-dict="$source_dir/$name.dict")
  echo "== $name: ${seconds}s"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$fuzzer" "${options[@]}" "$work" "$source_dir/corpus/$name"
done
