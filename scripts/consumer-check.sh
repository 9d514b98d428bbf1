#!/usr/bin/env bash
# Installs a build tree into a prefix, moves the prefix elsewhere (the
# installed files must not name where they were put), and builds and runs a
# small C component against the keyfilepwdenc library both ways that builds
# find libraries: pkg-config, and CMake's find_package.
# Usage: scripts/consumer-check.sh [build-dir]   (default build/package)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/package}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix=$work/moved

pc=$(find "$prefix" -name keyfilepwdenc.pc)
[[ -n $pc ]] || { echo "consumer: no keyfilepwdenc.pc under the prefix" >&2; exit 1; }
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs keyfilepwdenc)
echo "pkg-config: $flags"
# shellcheck disable=SC2086  # the flags are words
cc -o "$work/by-pkg-config" packaging/consumer/main.c $flags
"$work/by-pkg-config"

cmake -S packaging/consumer -B "$work/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/by-cmake" >/dev/null
"$work/by-cmake/consumer"
echo "consumer: both ways found the library"
