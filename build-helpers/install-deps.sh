#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only the
# missing ones. As root it runs apt-get itself; otherwise through sudo.
# Usage: build-helpers/install-deps.sh [--all]
#   (no option)  what the README's two commands need: the compiler, CMake,
#                Ninja, GoogleTest, libsodium (the keyed form), OpenSSL's
#                headers (the tests' reference), python3-nacl (the keyed
#                form's reference),
#                strace (the fault-injection tests), gdb (the wipe test),
#                python3 (the JSON tests' parser) and jq (the README's
#                example session, which a test runs);
#   --all        also what .ci/run needs: clang with its sanitizer and
#                libFuzzer runtime, clang-tidy, cppcheck, valgrind, gcovr, attr,
#                Google Benchmark, the Debian packaging tools with lintian,
#                groff (the man pages' check), Debian's cross compilers for
#                arm64 and s390x with GoogleTest's sources, and qemu-user;
#                rpm (rpmbuild) and rpmlint for the portable RPM packages,
#                cpio to unpack them when two builds differ; fakeroot,
#                faketime, eatmydata and libjemalloc2 for the environment
#                matrix, and Debian 13's C library (libc6 from trixie,
#                fetched with apt-get download through temporary apt state
#                and unpacked into build/debian13-libc), which fails the
#                run when it cannot be had; libsodium-dev for arm64 and
#                s390x, fetched the same way from Debian 12 and unpacked
#                into /usr/local/lib/sealstamp-cross/ARCH, where the cross
#                toolchain files look for it;
#                then, as root, it lets the kernel run arm64 and s390x
#                programs through qemu (build-helpers/enable-qemu-binfmt.sh).
set -euo pipefail

packages=(g++ make cmake ninja-build libgtest-dev libsodium-dev libssl-dev strace gdb python3 python3-nacl jq)
if [[ ${1:-} == --all ]]; then
  # clang-14 and libclang-rt-14-dev go together: the fuzz preset names
  # clang-14, and the runtime holds its libFuzzer and sanitizers.
  packages+=(clang-14 libclang-rt-14-dev clang-tidy cppcheck valgrind gcovr attr libbenchmark-dev
             dpkg-dev file lintian pkg-config gzip groff-base
             g++-aarch64-linux-gnu g++-s390x-linux-gnu googletest qemu-user-static
             rpm rpmlint cpio fakeroot faketime eatmydata libjemalloc2)
elif [[ $# -gt 0 ]]; then
  echo "usage: $0 [--all]" >&2
  exit 2
fi

# Downloads Debian packages of a suite (NAME, or NAME:ARCH for another
# architecture) into a directory, through a temporary apt state of its own
# that leaves this machine's sources, lists and architectures alone.
# Usage: download_debian SUITE DIRECTORY PACKAGE...
download_debian() {
  local suite=$1 into=$2
  shift 2
  local state
  state=$(mktemp -d)
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/sources"
  cat >"$state/sources/$suite.sources" <<SOURCES
Types: deb
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  local apt=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$state/sources"
             -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -o Dir::State::status=/dev/null
             -o APT::Sandbox::User=root)
  local package
  for package in "$@"; do
    if [[ $package == *:* ]]; then apt+=(-o "APT::Architectures::=${package#*:}"); fi
  done
  apt-get "${apt[@]}" update >/dev/null
  (cd "$into" && apt-get "${apt[@]}" download "$@" >/dev/null)
  rm -rf "$state"
}

# Debian 13's C library, for the programs' runs through its loader: fetched
# with its own sources list and apt state, so that the machine's are left
# as they were.
fetch_debian13_libc() {
  local into
  into="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/debian13-libc"
  [[ -x $into/usr/lib64/ld-linux-x86-64.so.2 ]] && return 0
  [[ $(dpkg --print-architecture) == amd64 ]] || return 0
  local get
  get=$(mktemp -d)
  download_debian trixie "$get" libc6
  rm -rf "$into"
  mkdir -p "$into"
  dpkg-deb -x "$get"/libc6_*.deb "$into"
  rm -rf "$get"
  [[ -x $into/usr/lib64/ld-linux-x86-64.so.2 ]] || { echo "no loader in Debian 13's libc6" >&2; return 1; }
}

# libsodium-dev of Debian 12 for the cross builds' targets. Installing it as
# a foreign architecture's package would need that architecture's C library
# at the very version of this machine's, which the mirrors do not always
# have for every architecture at once; the cross compilers bring their own
# C library, and need only libsodium's headers and static library.
fetch_cross_sodium() {
  local root=/usr/local/lib/sealstamp-cross
  local wanted=()
  for arch in arm64 s390x; do
    [[ -f $root/$arch/usr/include/sodium.h ]] || wanted+=("$arch")
  done
  ((${#wanted[@]} == 0)) && return 0
  local get names=()
  get=$(mktemp -d)
  for arch in "${wanted[@]}"; do names+=("libsodium-dev:$arch"); done
  download_debian bookworm "$get" "${names[@]}"
  for arch in "${wanted[@]}"; do
    "${as_root[@]}" rm -rf "${root:?}/$arch"
    "${as_root[@]}" mkdir -p "$root/$arch"
    "${as_root[@]}" dpkg-deb -x "$get"/libsodium-dev_*_"$arch".deb "$root/$arch"
  done
  rm -rf "$get"
  for arch in "${wanted[@]}"; do
    [[ -f $root/$arch/usr/include/sodium.h ]] || { echo "no sodium.h in libsodium-dev:$arch" >&2; return 1; }
  done
}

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
can_install=true
if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  as_root=()
  can_install=false
fi

if ((${#missing[@]} == 0)); then
  enable_binfmt "$@"
  if [[ ${1:-} == --all ]]; then fetch_debian13_libc; fetch_cross_sodium; fi
  exit 0
fi

if [[ $can_install != true ]]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
enable_binfmt "$@"
if [[ ${1:-} == --all ]]; then fetch_debian13_libc; fetch_cross_sodium; fi
