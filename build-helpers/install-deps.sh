#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only the
# missing ones. As root it runs apt-get itself; otherwise through sudo.
# Usage: build-helpers/install-deps.sh [--all]
#   (no option)  what the README's two commands need: the compiler, CMake,
#                Ninja, GoogleTest, OpenSSL's headers (the tests' reference),
#                strace (the fault-injection tests) and gdb (the wipe test);
#   --all        also what .ci/run needs: clang with its sanitizer and
#                libFuzzer runtime, clang-tidy, cppcheck, valgrind, gcovr, attr,
#                python3 (the mutant list's check),
#                Google Benchmark, and the Debian packaging tools with lintian.
set -euo pipefail

packages=(g++ make cmake ninja-build libgtest-dev libssl-dev strace gdb python3)
if [[ ${1:-} == --all ]]; then
  # clang-14 and libclang-rt-14-dev go together: the fuzz preset names
  # clang-14, and the runtime holds its libFuzzer and sanitizers.
  packages+=(clang-14 libclang-rt-14-dev clang-tidy cppcheck valgrind gcovr attr python3 libbenchmark-dev
             dpkg-dev file lintian pkg-config gzip)
elif [[ $# -gt 0 ]]; then
  echo "usage: $0 [--all]" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "missing packages: ${missing[*]}" >&2
  echo "install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
