#!/usr/bin/env bash
# Runs every benchmark built under <build>/bench, one after the other, each to its end; fails at
# the end when one of them failed.
set -uo pipefail
build=${1:-build}
shopt -s nullglob
ran=0
failed=()
for b in "$build"/bench/bench_*; do
  # Programs only: the build's *_autogen folders sit beside them.
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b" || failed+=("$(basename "$b")")
  ran=1
done
if [ $ran -eq 0 ]; then
  echo "no benchmarks built"
  exit 1
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "=== failed: ${failed[*]}"
  exit 1
fi
echo "=== every benchmark ran"
