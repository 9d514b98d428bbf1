#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, ASan, UBSan) and runs
# each for a while from its seed corpus. Any crash, leak or sanitizer report
# fails; the reproducer is left in the working directory as crash-*.
# Usage: scripts/fuzz-smoke.sh [seconds-per-target]   (default 20)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for corpus in fuzz/corpus/*/; do
  what=$(basename "$corpus")
  mkdir -p "$work/$what"
  echo "fuzz_$what: ${seconds}s"
  # New inputs go to the scratch directory; the seed corpus stays as it is.
  # Inputs up to 128 KiB: the largest argument or environment string that
  # the kernel passes, so that every size a program can meet is tried.
  build/fuzz/fuzz/fuzz_"$what" -max_total_time="$seconds" -max_len=131072 -print_final_stats=1 \
    "$work/$what" "$corpus" 2>"$work/$what.log" || {
    tail -n 60 "$work/$what.log"
    echo "fuzz_$what: FAILED"
    exit 1
  }
  grep -E 'stat::number_of_executed_units' "$work/$what.log"
done
echo "fuzz: no findings"
