#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only the
# missing ones. As root it runs apt-get itself; otherwise through sudo.
# Usage: build-helpers/install-deps.sh [--all]
#   (no option)  what the README's two commands need: the compiler, CMake,
#                Ninja, GoogleTest, OpenSSL's headers (the tests' reference),
#                strace (the fault-injection tests), gdb (the wipe test) and
#                python3 (the JSON tests' parser);
#   --all        also what .ci/run needs: clang with its sanitizer and
#                libFuzzer runtime, clang-tidy, cppcheck, valgrind, gcovr, attr,
#                Google Benchmark, the Debian packaging tools with lintian,
#                groff (the man pages' check), Debian's cross compilers for
#                arm64 and s390x with GoogleTest's sources, and qemu-user;
#                rpm (rpmbuild) and rpmlint for the portable RPM packages,
#                cpio to unpack them when two builds differ;
#                then, as root, it lets the kernel run arm64 and s390x
#                programs through qemu (build-helpers/enable-qemu-binfmt.sh).
set -euo pipefail

packages=(g++ make cmake ninja-build libgtest-dev libssl-dev strace gdb python3)
if [[ ${1:-} == --all ]]; then
  # clang-14 and libclang-rt-14-dev go together: the fuzz preset names
  # clang-14, and the runtime holds its libFuzzer and sanitizers.
  packages+=(clang-14 libclang-rt-14-dev clang-tidy cppcheck valgrind gcovr attr libbenchmark-dev
             dpkg-dev file lintian pkg-config gzip groff-base
             g++-aarch64-linux-gnu g++-s390x-linux-gnu googletest qemu-user-static
             rpm rpmlint cpio)
elif [[ $# -gt 0 ]]; then
  echo "usage: $0 [--all]" >&2
  exit 2
fi

# After the packages: the kernel's binfmt_misc entries for qemu, which the
# cross-built tests need to start the programs under test.
enable_binfmt() {
  if [[ ${1:-} == --all ]]; then
    if ((EUID == 0)); then
      "$(dirname "${BASH_SOURCE[0]}")/enable-qemu-binfmt.sh"
    else
      sudo "$(dirname "${BASH_SOURCE[0]}")/enable-qemu-binfmt.sh"
    fi
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  enable_binfmt "$@"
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
enable_binfmt "$@"
