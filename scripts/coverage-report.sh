#!/usr/bin/env bash
# Coverage of the product code (runtime/, sealtext/ and stampview/) after a run of the
# tests in a coverage build: per-file lines, then per-file branches, with
# unreachable and exception branches left out. Fails below 100% of lines or
# 95% of branches.
# Usage: scripts/coverage-report.sh [--reset] BUILD-DIR
#   --reset  deletes the counts of earlier runs instead, before the tests
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ ${1:-} == --reset ]]; then
  # Some tests run the programs as another user, who may add to the counts
  # only when the files are there and writable: one run of each program
  # makes them.
  find "$2" -name '*.gcda' -delete
  for program in sealtext/sealtext stampview/stampwrite stampview/stampcheck; do
    "$2/$program" --version >/dev/null
  done
  env -u HALVORINDIR "$2/stampview/stampview" 2>/dev/null || true
  find "$2" -name '*.gcda' -exec chmod a+w {} +
  exit 0
fi
build=$1
command -v gcovr >/dev/null || { echo "needs gcovr (Debian package gcovr)" >&2; exit 1; }
# The confinement's lines are counted by its tests that run in the test
# process (its tables and filters, and each layer refused by the kernel);
# only the refusal's handler, which runs in a confined process that may not
# write the counts, is marked out. Its branches are left out of the branch
# figure: which side is taken is the kernel's to say (its Landlock ABI,
# whether a layer applies), and the other side runs only on another kernel
# or in a confined child; the exhaustive switches count an out-of-range
# branch that cannot be taken. So are the wipe's: which of its branches are
# taken is the processor's to say (AVX, AVX-512, XSAVE enabled), and one
# machine takes one side of each.
common=(-r . --filter 'runtime/' --filter 'sealtext/' --filter 'stampview/'
        --exclude-unreachable-branches --exclude-throw-branches "$build")
gcovr "${common[@]}" --fail-under-line 100
gcovr "${common[@]}" --exclude 'runtime/confine\.cpp' --exclude 'runtime/wipe\.h' --branches --fail-under-branch 95
