#!/usr/bin/env bash
# Installs a build tree into a prefix, moves the prefix elsewhere (the
# installed files must not name where they were put), and builds and runs a
# small C component against the keyfilepwdenc library both ways that builds
# find libraries: pkg-config, and CMake's find_package.
# With --prefix, the library is taken as it is already installed there, as
# from an unpacked tarball or an installed package.
# Usage: scripts/consumer-check.sh [build-dir]   (default build/package)
#        scripts/consumer-check.sh --prefix DIR
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ ${1:-} == --prefix ]]; then
  prefix=$(realpath "$2")
else
  build=${1:-build/package}
  cmake --install "$build" --prefix "$work/installed" >/dev/null
  mv "$work/installed" "$work/moved"
  prefix=$work/moved
fi

pc=$(find "$prefix" -name keyfilepwdenc.pc)
[[ -n $pc ]] || { echo "consumer: no keyfilepwdenc.pc under the prefix" >&2; exit 1; }
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs keyfilepwdenc)
echo "pkg-config: $flags"
# shellcheck disable=SC2086  # the flags are words
cc -o "$work/by-pkg-config" packaging/consumer/main.c $flags
"$work/by-pkg-config"

# A distribution that keeps libraries in lib64/ has its CMake look there;
# this machine's, which keeps them in lib/<triplet>/, does so when told.
lib64=()
if [[ -d $prefix/lib64 ]]; then
  echo 'set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS TRUE)' >"$work/lib64.cmake"
  lib64=(-DCMAKE_PROJECT_INCLUDE="$work/lib64.cmake")
fi
cmake -S packaging/consumer -B "$work/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" "${lib64[@]}" >/dev/null
cmake --build "$work/by-cmake" >/dev/null
"$work/by-cmake/consumer"
echo "consumer: both ways found the library"
