#!/usr/bin/env bash
# Counts, with callgrind, the instructions of whole runs beside an empty C
# program started the same way, and prints the figures of HACKING's
# Performance section. Under valgrind the programs run unconfined; with
# --steps, whole runs are single-stepped under ptrace instead
# (scripts/step-count.c), which counts every user-space instruction with
# the programs confined as they are on their own. The batch, whose figure
# is per password, is always counted with callgrind.
#   - sealtext with a 128-byte argument, and its ratio to the empty program;
#   - the same in the keyed form (--key), and its ratio (goal: at most 1.6);
#   - sealtext --stdin on 10,000 sixteen-byte passwords, per password, with
#     the empty program's start-up taken off;
#   - stampview on a well-formed installation, and its ratio;
#   - stampwrite replacing the version file of an installation, and its
#     ratio;
#   - stampcheck on a well-formed installation, plain and with --json, and
#     their ratios.
# Usage: scripts/count-instructions.sh [--steps] [--empty-environment] [build-dir]
#   build-dir             default build/release, configured and built from
#                         the release preset when it is missing
#   --empty-environment   runs everything with no environment but
#                         HALVORINDIR, instead of the caller's: the C
#                         library's start-up reads every variable (a static
#                         glibc program pays about 550 instructions for
#                         each), so the figures depend on the environment
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
steps=false
if [[ ${1:-} == --steps ]]; then
  steps=true
  shift
fi
environment=()
if [[ ${1:-} == --empty-environment ]]; then
  environment=(-i)
  shift
fi
build=${1:-build/release}
source scripts/measured-programs.sh
need_programs "$build"
command -v valgrind >/dev/null || { echo "needs valgrind (Debian package valgrind)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'int main(void) { return 0; }\n' >"$work/empty.c"
cc -O2 -o "$work/empty" "$work/empty.c"
cc -O2 -o "$work/step-count" scripts/step-count.c

mkdir -p "$work/install/bin"
: >"$work/install/bin/stampview"
HALVORINDIR=$work/install "$build/stampview/stampwrite" "Release 4.2.0 (build 1187)"
for ((i = 0; i < 10000; i++)); do printf 'password%08d\n' "$i"; done >"$work/batch"
"$build/sealtext/sealtext" --new-key "$work/seal.key" >/dev/null

valgrind=$(command -v valgrind)
callgrind() {
  env "${environment[@]}" HALVORINDIR="$work/install" "$valgrind" --tool=callgrind --callgrind-out-file=/dev/null \
    "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
count() {
  if ! $steps; then
    callgrind "$@"
    return
  fi
  env "${environment[@]}" HALVORINDIR="$work/install" "$work/step-count" "$@" 2>&1 >/dev/null |
    sed -n 's/^steps: \([0-9]*\)$/\1/p'
}

empty=$(count "$work/empty")
seal=$(count "$build/sealtext/sealtext" "$(printf 'p%.0s' {1..128})")
keyed=$(count "$build/sealtext/sealtext" --key "$work/seal.key" "$(printf 'p%.0s' {1..128})")
batch=$(($(callgrind "$build/sealtext/sealtext" --stdin <"$work/batch") - $(callgrind "$work/empty")))
keyed_batch=$(($(callgrind "$build/sealtext/sealtext" --key "$work/seal.key" --stdin <"$work/batch") -
               $(callgrind "$work/empty")))
view=$(count "$build/stampview/stampview")
write=$(count "$build/stampview/stampwrite" "Release 4.2.1 (build 1190)")
check=$(count "$build/stampview/stampcheck")
check_json=$(count "$build/stampview/stampcheck" --json)

ratio() { awk -v a="$1" -v b="$empty" 'BEGIN { printf "%.2f", a / b }'; }
printf '| run | instructions | ratio |\n|---|---|---|\n'
printf '| empty C program | %d | 1.00 |\n' "$empty"
printf '| sealtext, 128-byte argument | %d | %s |\n' "$seal" "$(ratio "$seal")"
printf '| sealtext --stdin, 10,000 passwords of 16 bytes, start-up taken off (callgrind) | %d | %d a password |\n' \
  "$batch" "$((batch / 10000))"
printf '| sealtext --key, 128-byte argument | %d | %s |\n' "$keyed" "$(ratio "$keyed")"
printf '| sealtext --key --stdin, 10,000 passwords of 16 bytes, start-up taken off (callgrind) | %d | %d a password |\n' \
  "$keyed_batch" "$((keyed_batch / 10000))"
printf '| stampview, well-formed installation | %d | %s |\n' "$view" "$(ratio "$view")"
printf '| stampwrite, replacing the file | %d | %s |\n' "$write" "$(ratio "$write")"
printf '| stampcheck, well-formed installation | %d | %s |\n' "$check" "$(ratio "$check")"
printf '| stampcheck --json, well-formed installation | %d | %s |\n' "$check_json" "$(ratio "$check_json")"
