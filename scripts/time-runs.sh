#!/usr/bin/env bash
# Times whole runs by wall clock, paired against a yardstick in the same
# measurement (bench/paired_runs.c), and prints the figures of HACKING's
# Performance section. Instruction counts (scripts/count-instructions.sh)
# count a call that traps to a hypervisor, or the kernel's work for a
# seccomp filter, as one instruction or as none; these figures see them.
#   - each program's run, against an empty C program that installs a
#     seccomp filter of one instruction: the floor of any confined run
#     (goal: at most 1.1 times);
#   - that floor against an empty C program, for scale;
#   - sealtext --stdin on 20,000 passwords, against one run of an empty C
#     program (goal: at most 20 runs' worth);
#   - the keyed form (--key): a 128-byte argument against an empty C
#     program (goal: at most 1.6 times), and 20,000 passwords (goal: at
#     most 40 runs' worth).
# Usage: scripts/time-runs.sh [RUNS] [build-dir]
#   RUNS        pairs for each figure, default 200
#   build-dir   default build/release, configured and built from the
#               release preset when it is missing
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
runs=${1:-200}
build=${2:-build/release}
source scripts/measured-programs.sh
need_programs "$build"

# Pages of a program that a build has just written are not mapped ahead of
# use: each would cost a page fault of its own, and the figures would be a
# few percent high.
sync

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/empty" bench/empty.c
cc -O2 -o "$work/floor" bench/empty_filter.c
cc -O2 -o "$work/paired_runs" bench/paired_runs.c

mkdir -p "$work/install/bin"
: >"$work/install/bin/stampview"
export HALVORINDIR=$work/install
"$build/stampview/stampwrite" "Release 4.2.0 (build 1187)"
for ((i = 0; i < 20000; i++)); do printf 'password%08d\n' "$i"; done >"$work/batch"
"$build/sealtext/sealtext" --new-key "$work/seal.key" >/dev/null

pair() {
  local what=$1 input=$2
  shift 2
  printf '%-48s ' "$what"
  "$work/paired_runs" "$runs" "$input" "$@"
}

echo "whole runs, wall clock, median of $runs pairs"
pair "empty C program with a filter / empty C program" - "$work/floor" -- "$work/empty"
pair "sealtext, 128-byte argument / the floor" - "$build/sealtext/sealtext" "$(printf 'p%.0s' {1..128})" -- "$work/floor"
pair "stampview / the floor" - "$build/stampview/stampview" -- "$work/floor"
pair "stampwrite replacing the file / the floor" - "$build/stampview/stampwrite" "Release 4.2.0 (build 1187)" \
  "$work/install/bin/configuration/.orvek.properties" -- "$work/floor"
pair "stampcheck / the floor" - "$build/stampview/stampcheck" -- "$work/floor"
pair "stampcheck --json / the floor" - "$build/stampview/stampcheck" --json -- "$work/floor"
pair "sealtext --key, 128-byte argument / empty C" - "$build/sealtext/sealtext" --key "$work/seal.key" \
  "$(printf 'p%.0s' {1..128})" -- "$work/empty"
batch_runs=$((runs / 10 > 5 ? runs / 10 : 5))
printf '%-48s ' "sealtext --stdin, 20,000 passwords / empty C"
"$work/paired_runs" "$batch_runs" "$work/batch" "$build/sealtext/sealtext" --stdin -- "$work/empty"
printf '%-48s ' "sealtext --key --stdin, 20,000 / empty C"
"$work/paired_runs" "$batch_runs" "$work/batch" "$build/sealtext/sealtext" --key "$work/seal.key" --stdin -- "$work/empty"
