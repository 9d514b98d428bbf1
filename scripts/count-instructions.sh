#!/usr/bin/env bash
# Counts, with callgrind, the instructions of one whole run of sealtext (a
# 128-byte argument) and of stampview (a well-formed installation) beside an
# empty C program started the same way, and prints the ratios.
# Usage: scripts/count-instructions.sh [build-dir]   (default build/release)
set -euo pipefail
build=${1:-build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'int main(void) { return 0; }\n' >"$work/empty.c"
cc -O2 -o "$work/empty" "$work/empty.c"

mkdir -p "$work/install/bin"
: >"$work/install/bin/stampview"
HALVORINDIR=$work/install "$build/stampview/stampwrite" "Release 4.2.0 (build 1187)"

count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

empty=$(count "$work/empty")
seal=$(count "$build/sealtext/sealtext" "$(printf 'p%.0s' {1..128})")
view=$(HALVORINDIR=$work/install count "$build/stampview/stampview")

ratio() { awk -v a="$1" -v b="$empty" 'BEGIN { printf "%.2f", a / b }'; }
printf '| run | instructions | ratio |\n|---|---|---|\n'
printf '| empty C program | %d | 1.00 |\n' "$empty"
printf '| sealtext, 128-byte argument | %d | %s |\n' "$seal" "$(ratio "$seal")"
printf '| stampview, well-formed installation | %d | %s |\n' "$view" "$(ratio "$view")"
