#!/usr/bin/env bash
# Runs each program under valgrind's memcheck on its success paths and its
# failure paths, the libraries' included. Fails on any memcheck error, any
# descriptor the program left open at its exit, or an unexpected exit
# status.
# Usage: scripts/valgrind-smoke.sh [build-dir]   (default build/dev)
set -euo pipefail
build=${1:-build/dev}
sealtext=$build/sealtext/sealtext
stampview=$build/stampview/stampview
stampwrite=$build/stampview/stampwrite
stampcheck=$build/stampview/stampcheck

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# check EXPECTED-STATUS NAME [VARIABLE=VALUE...] -- PROGRAM [ARGUMENT...]
# The variables are set around valgrind, so that memcheck watches the
# program itself and not a wrapper such as env.
check() {
  local expected=$1 name=$2
  shift 2
  local vars=()
  while [[ $1 != -- ]]; do
    vars+=("$1")
    shift
  done
  shift
  local status=0
  env "${vars[@]}" valgrind --quiet --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite --track-fds=yes --log-file="$work/$name.log" "$@" \
    >"$work/$name.out" 2>&1 <"${input:-/dev/null}" || status=$?
  # The descriptors open at the exit are listed; those the program was
  # given (standard ones, the log) are no leak, and their lines are dropped.
  awk '
    /FILE DESCRIPTORS: / { next }
    /Open file descriptor / { held = $0; origin = 1; next }
    origin { origin = 0; if ($0 ~ /<inherited from parent>/) next; print held }
    /^==[0-9]+== *$/ { next }
    { print }
  ' "$work/$name.log" >"$work/$name.found"
  mv "$work/$name.found" "$work/$name.log"
  # A program may itself exit with 1, so memcheck's verdict comes from its
  # log as well as from the status. The log must also show that memcheck
  # ran the program named, not something that started it.
  if [[ -s $work/$name.log ]] || [[ $status -ne $expected ]]; then
    echo "FAIL $name: status $status (expected $expected)"
    cat "$work/$name.log"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

mkdir -p "$work/install/bin"
: >"$work/install/bin/stampview"
HALVORINDIR=$work/install "$stampwrite" "Release 1.0"
mkdir -p "$work/full/bin"
: >"$work/full/bin/stampview"
HALVORINDIR=$work/full "$stampwrite" "$(printf 'v%.0s' {1..1024})"
mkdir "$work/new"  # stampwrite makes bin/ and bin/configuration/ under it

cp "$work/install/bin/configuration/.orvek.properties" "$work/damaged.properties"
printf '\001' | dd of="$work/damaged.properties" bs=1 seek=1000 conv=notrunc status=none
mkdir -p "$work/damaged/bin/configuration"
: >"$work/damaged/bin/stampview"
cp "$work/damaged.properties" "$work/damaged/bin/configuration/.orvek.properties"
cp "$work/install/bin/configuration/.orvek.properties" "$work/attributed.properties"
setfattr -n user.stamptest -v kept "$work/attributed.properties"
ln -s "$work/attributed.properties" "$work/link.properties"
printf 'seal me\nand me\n' >"$work/passwords"
printf '%s\n' "$(printf 'x%.0s' {1..129})" >"$work/too-long"
"$sealtext" --stdin <"$work/passwords" >"$work/sealed"
printf 'AAAAAAAAAAAAAAAAAAAAAA==\n' >>"$work/sealed"

check 0 sealtext-seals -- "$sealtext" "$(printf 'p%.0s' {1..128})"
check 1 sealtext-usage -- "$sealtext" one two
check 0 stampview-prints HALVORINDIR="$work/install" -- "$stampview"
check 0 stampview-prints-1024 HALVORINDIR="$work/full" -- "$stampview"
check 2 stampview-no-marker HALVORINDIR="$work/none" -- "$stampview"
check 0 stampwrite-writes HALVORINDIR="$work/install" -- "$stampwrite" "Release 2.0"
check 0 stampwrite-creates HALVORINDIR="$work/new" -- "$stampwrite" "Release 2.0"
check 2 stampwrite-unwritable -- "$stampwrite" text "$work/missing/dir/file"
check 0 stampcheck-passes -- "$stampcheck" "$work/install"
check 2 stampcheck-no-marker -- "$stampcheck" "$work/none"
input=$work/passwords check 0 sealtext-stdin -- "$sealtext" --stdin
input=$work/too-long check 1 sealtext-stdin-too-long -- "$sealtext" --stdin
input=$work/sealed check 1 sealtext-check-damaged -- "$sealtext" --check
check 2 stampview-damaged HALVORINDIR="$work/damaged" -- "$stampview"
check 2 stampcheck-damaged -- "$stampcheck" "$work/damaged"
check 0 stampwrite-attributes -- "$stampwrite" "Release 3.0" "$work/attributed.properties"
check 2 stampwrite-link -- "$stampwrite" "Release 3.0" "$work/link.properties"

if ((failures > 0)); then
  echo "$failures valgrind check(s) failed"
  exit 1
fi
echo "valgrind: all checks passed"
