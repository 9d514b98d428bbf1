#!/usr/bin/env bash
# Static analysis of the shipped sources (runtime/, sealtext/, stampview/): clang-tidy
# with the checks in .clang-tidy, then cppcheck. Any finding fails.
# Usage: scripts/lint.sh   (configures the dev preset if it has not been)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=build/dev
if [[ ! -f $build/compile_commands.json ]]; then
  cmake --preset dev >/dev/null
fi

sources=(runtime/*.cpp sealtext/*.cpp stampview/*.cpp)
echo "clang-tidy: ${#sources[@]} files"
# clang-tidy counts the warnings it suppressed in system headers on standard
# error; only its findings are worth showing.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
clang-tidy -p "$build" --quiet "${sources[@]}" >"$log" 2>&1 || status=$?
grep -v 'warnings generated\.$' "$log" || true
if ((status != 0)); then
  echo "clang-tidy: findings above"
  exit 1
fi

# useStlAlgorithm is left out: the byte loops mirror the standard's steps.
echo "cppcheck: runtime sealtext stampview"
cppcheck --quiet --error-exitcode=1 --inline-suppr \
  --enable=warning,style,performance,portability --suppress=useStlAlgorithm \
  --std=c++20 --language=c++ \
  -I runtime -I sealtext -I stampview -I "$build/sealtext/generated/sealtext_key" \
  -I "$build/stampview/generated/stampview_key" \
  runtime sealtext stampview
echo "lint: clean"
