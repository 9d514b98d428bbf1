#!/usr/bin/env bash
# Inspects what the portable build trees made (the portable preset and its
# -rpm twin, or portable-arm64 and portable-arm64-rpm), as a user on
# another distribution would meet it:
#   - the tarball holds exactly its files under one top folder, owned by 0:0,
#     every time SOURCE_DATE_EPOCH;
#   - the four programs are static-pie: no interpreter, no needed library,
#     bound now with a read-only relocation segment, built with the stack
#     protector and fortified calls, and for a kernel no newer than 3.10;
#   - every C library symbol that the static library needs is in glibc
#     2.17, the oldest its users link against;
#   - they run in an empty root that holds nothing but them;
#   - each RPM holds exactly its files and requires nothing but rpm's own
#     features and, for -devel, libsodium's pkg-config file
#     features that RHEL 7's rpm has, and no C library; rpmlint reports
#     nothing but the findings that packaging/rpmlint/sealstamp.rpmlintrc
#     lets through, each with its reason;
#   - both RPMs install into an empty root (rpm --root R --initdb, then
#     rpm -i --nodeps), verify clean (rpm -V --nodeps: the files, since
#     pkg-config is not in the empty root), run there through chroot,
#     serve a component built against the installed library, and leave
#     nothing of theirs when erased.
# Programs of another architecture run through the kernel's binfmt_misc
# entry for qemu (build-helpers/enable-qemu-binfmt.sh), which works inside
# a chroot. Needs root, or user namespaces for unshare --map-root-user.
# Usage: scripts/portable-check.sh [build-dir [rpm-build-dir]]
#   (default build/portable, and the RPMs in build-dir-rpm)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source=$PWD
build=${1:-build/portable}
rpm_build=${2:-$build-rpm}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "portable-check: $*" >&2; exit 1; }
export LC_ALL=C

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(sed -n 's/^set(CPACK_RPM_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
epoch=$(sed -n 's/^set(CPACK_SEALSTAMP_RELEASE_EPOCH "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ -n $version && -n $arch && -n $epoch ]] || fail "$build is not a portable build tree"
top=sealstamp-$version-linux-$arch
tarball=$build/$top.tar.gz
programs_rpm=$rpm_build/sealstamp-$version-1.$arch.rpm
devel_rpm=$rpm_build/sealstamp-devel-$version-1.$arch.rpm
for file in "$tarball" "$programs_rpm" "$devel_rpm"; do
  [[ -f $file ]] || fail "missing $file"
done
echo "portable-check: version $version, $arch"

as_root=()
((EUID == 0)) || as_root=(unshare --user --map-root-user --)
# rpm on Debian warns that it is not Debian's package manager.
rpm_() { "${as_root[@]}" rpm --define '_dbpath /var/lib/rpm' "$@" 2> >(grep -v '^rpm: ' >&2); }

# ---- the tarball
listing=$(tar --list --verbose --numeric-owner --full-time --gzip --file "$tarball")
diff <(tar --list --gzip --file "$tarball") - <<EOF || fail "$tarball does not hold exactly its files (above: < has, > should)"
$top/
$top/README
$top/bin/
$top/bin/sealtext
$top/bin/stampcheck
$top/bin/stampview
$top/bin/stampwrite
$top/include/
$top/include/keyfilepwdenc.h
$top/lib/
$top/lib/cmake/
$top/lib/cmake/keyfilepwdenc/
$top/lib/cmake/keyfilepwdenc/keyfilepwdencConfig.cmake
$top/lib/cmake/keyfilepwdenc/keyfilepwdencConfigVersion.cmake
$top/lib/cmake/keyfilepwdenc/keyfilepwdencTargets-release.cmake
$top/lib/cmake/keyfilepwdenc/keyfilepwdencTargets.cmake
$top/lib/libkeyfilepwdenc.a
$top/lib/pkgconfig/
$top/lib/pkgconfig/keyfilepwdenc.pc
$top/share/
$top/share/doc/
$top/share/doc/sealstamp/
$top/share/doc/sealstamp/changelog.gz
$top/share/doc/sealstamp/copyright
$top/share/doc/sealstamp-devel/
$top/share/doc/sealstamp-devel/changelog.gz
$top/share/doc/sealstamp-devel/copyright
$top/share/man/
$top/share/man/man1/
$top/share/man/man1/sealtext.1.gz
$top/share/man/man1/stampcheck.1.gz
$top/share/man/man1/stampview.1.gz
$top/share/man/man1/stampwrite.1.gz
$top/share/man/man3/
$top/share/man/man3/deckeyfilepwd.3.gz
$top/share/man/man3/deckeyfilepwd_key.3.gz
$top/share/man/man3/enckeyfilepwd.3.gz
$top/share/man/man3/enckeyfilepwd_key.3.gz
$top/share/man/man5/
$top/share/man/man5/orvek.properties.5.gz
EOF
time=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
awk -v time="$time" '$2 != "0/0" || $4 " " $5 != time { print; bad = 1 } END { exit bad }' \
  <<<"$listing" || fail "the entries above are not owned by 0:0 or not dated $time"
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print; bad = 1 } END { exit bad }' <<<"$listing" ||
  fail "the directories above are not 755"
tar --extract --gzip --file "$tarball" --directory "$work"
unpacked=$work/$top
echo "portable-check: the tarball holds its files, owned by 0:0 and dated $time"

# ---- the programs
for program in sealtext stampview stampwrite stampcheck; do
  elf=$unpacked/bin/$program
  headers=$(readelf -hlW "$elf")
  dynamic=$(readelf -dW "$elf")
  grep -q 'Type: *DYN' <<<"$headers" || fail "$program is not position-independent"
  ! grep -q INTERP <<<"$headers" || fail "$program names an interpreter"
  ! grep -q NEEDED <<<"$dynamic" || fail "$program needs a shared library: $(grep NEEDED <<<"$dynamic")"
  grep -q GNU_RELRO <<<"$headers" || fail "$program has no read-only relocation segment"
  grep -Eq 'FLAGS.*NOW' <<<"$dynamic" || fail "$program is not bound now"
  abi=$(readelf -nW "$elf" | sed -n 's/.*OS: Linux, ABI: \([0-9.]*\).*/\1/p')
  [[ -n $abi ]] || fail "$program carries no ABI note"
  [[ $(printf '%s\n' "$abi" 3.10.0 | sort -V | tail -1) == 3.10.0 ]] ||
    fail "$program asks for Linux $abi, newer than 3.10"
  # The objects built here, before they met the C library.
  objects=$(find "$build" -path "*/$program.dir/*.o")
  [[ -n $objects ]] || fail "no objects of $program in $build"
  # shellcheck disable=SC2086  # one word a path
  calls=$(nm -u $objects)
  grep -q __stack_chk_fail <<<"$calls" || fail "$program was not built with the stack protector"
done
# shellcheck disable=SC2046  # one word a path
calls=$(nm -u $(find "$build" -path '*.dir/*.o' -not -path '*/CMakeFiles/CMakeScratch/*'))
grep -q '__[a-z_]*_chk$' <<<"$calls" || fail "no fortified call in the programs' objects"
echo "portable-check: the programs are static-pie, hardened, for Linux $abi and newer"

# ---- the static library links against the oldest C library offered
# Each symbol that libkeyfilepwdenc.a leaves undefined must be in glibc 2.17
# (RHEL 7): the oldest version under which the target's libc.so.6 defines
# it is no newer.
# The build's C compiler, which a cross build's toolchain file sets without
# caching it.
cc=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCCompiler.cmake | head -1)
[[ -n $cc ]] || fail "$build names no C compiler"
libc=$("$cc" -print-file-name=libc.so.6)
[[ -f $libc ]] || fail "$cc finds no libc.so.6"
# The dynamic loader beside it defines a few too (__stack_chk_guard on
# aarch64).
defined=$(for library in "$libc" "$(dirname "$libc")"/ld-linux*.so.*; do
  readelf --dyn-syms --wide "$library" | awk '$7 != "UND" && $8 ~ /@/ { sub(/@@?/, " ", $8); print $8 }'
done)
# libsodium's own symbols are the component's to link (its package files
# say so), and are left out here.
sodium=$("$cc" -print-file-name=libsodium.a)
for root in /usr/local/lib/sealstamp-cross/*/; do
  [[ -f $sodium ]] && break
  sodium=$(find "$root" -name libsodium.a -path "*/$("$cc" -dumpmachine)/*" | head -1)
done
[[ -f $sodium ]] || fail "$cc finds no libsodium.a"
# Nor are the symbols that one of the library's own objects calls in another.
from_sodium=$({ nm --defined-only --format=posix "$sodium" 2>/dev/null
                nm --defined-only --format=posix "$unpacked/lib/libkeyfilepwdenc.a"; } |
              awk '$2 ~ /^[TDRBW]$/ { print $1 }' | sort -u)
for symbol in $(nm --undefined-only --format=posix "$unpacked/lib/libkeyfilepwdenc.a" | awk '$2 == "U" { print $1 }' | sort -u |
                comm -23 - <(printf '%s\n' "$from_sodium")); do
  oldest=$(awk -v s="$symbol" '$1 == s { sub(/^GLIBC_/, "", $2); print $2 }' <<<"$defined" | sort -V | head -1)
  [[ -n $oldest ]] || fail "libkeyfilepwdenc.a needs $symbol, which the C library does not define"
  [[ $(printf '%s\n' "$oldest" 2.17 | sort -V | tail -1) == 2.17 ]] ||
    fail "libkeyfilepwdenc.a needs $symbol, which came with glibc $oldest, newer than 2.17"
done
echo "portable-check: every C library symbol that libkeyfilepwdenc.a needs is in glibc 2.17"

# run_in ROOT DIR: the programs' round trip in ROOT, where they lie in DIR,
# each with an empty environment but what it is given.
chroot_=$(command -v chroot)
run_in() {
  local root=$1 dir=$2
  # in_root [VARIABLE=VALUE...] PROGRAM [ARGUMENT...]
  in_root() {
    local vars=()
    while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
    "${as_root[@]}" env -i "${vars[@]}" "$chroot_" "$root" "$dir/$1" "${@:2}"
  }
  for program in sealtext stampwrite stampcheck; do
    [[ $(in_root "$program" --version) == "$program $version" ]] ||
      fail "$program --version in $root"
  done
  local cipher
  cipher=$(in_root sealtext 'portable')
  [[ $cipher =~ ^[A-Za-z0-9+/]{22}==$ ]] || fail "sealtext in $root printed '$cipher'"
  in_root sealtext --check <<<"$cipher" || fail "sealtext --check in $root"
  # The keyed form, with a key made there.
  in_root sealtext --new-key /seal.key >/dev/null || fail "sealtext --new-key in $root"
  cipher=$(in_root sealtext --key /seal.key 'portable')
  [[ $cipher =~ ^\$k1\$[0-9a-f]{12}\$[A-Za-z0-9+/]{64}$ ]] || fail "sealtext --key in $root printed '$cipher'"
  in_root sealtext --key /seal.key --check <<<"$cipher" || fail "sealtext --key --check in $root"
  "${as_root[@]}" rm "$root/seal.key"
  "${as_root[@]}" mkdir -p "$root/installation/bin"
  "${as_root[@]}" cp "$root$dir/stampview" "$root/installation/bin/"
  in_root HALVORINDIR=/installation stampwrite 'Portable 1.0' || fail "stampwrite in $root"
  [[ $(in_root HALVORINDIR=/installation stampview) == 'Portable 1.0' ]] || fail "stampview in $root"
  in_root stampcheck /installation >/dev/null || fail "stampcheck in $root"
  "${as_root[@]}" rm -r "$root/installation"
}

empty=$work/empty-root
mkdir "$empty"
cp "$unpacked"/bin/* "$empty/"
run_in "$empty" ""
echo "portable-check: the programs run in a root that holds nothing else"

# ---- the RPMs
expect_rpm() {
  local rpm=$1; shift
  diff <(rpm -qpl "$rpm" 2>/dev/null) <(printf '%s\n' "$@") ||
    fail "${rpm##*/} does not hold exactly its files (above: < has, > should)"
}
expect_rpm "$programs_rpm" \
  /usr/bin/sealtext /usr/bin/stampcheck /usr/bin/stampview /usr/bin/stampwrite \
  /usr/share/doc/sealstamp /usr/share/doc/sealstamp/changelog.gz /usr/share/doc/sealstamp/copyright \
  /usr/share/man/man1/sealtext.1.gz /usr/share/man/man1/stampcheck.1.gz \
  /usr/share/man/man1/stampview.1.gz /usr/share/man/man1/stampwrite.1.gz \
  /usr/share/man/man5/orvek.properties.5.gz
expect_rpm "$devel_rpm" \
  /usr/include/keyfilepwdenc.h \
  /usr/lib64/cmake/keyfilepwdenc \
  /usr/lib64/cmake/keyfilepwdenc/keyfilepwdencConfig.cmake \
  /usr/lib64/cmake/keyfilepwdenc/keyfilepwdencConfigVersion.cmake \
  /usr/lib64/cmake/keyfilepwdenc/keyfilepwdencTargets-release.cmake \
  /usr/lib64/cmake/keyfilepwdenc/keyfilepwdencTargets.cmake \
  /usr/lib64/libkeyfilepwdenc.a /usr/lib64/pkgconfig/keyfilepwdenc.pc \
  /usr/share/doc/sealstamp-devel /usr/share/doc/sealstamp-devel/changelog.gz \
  /usr/share/doc/sealstamp-devel/copyright \
  /usr/share/man/man3/deckeyfilepwd.3.gz /usr/share/man/man3/deckeyfilepwd_key.3.gz \
  /usr/share/man/man3/enckeyfilepwd.3.gz /usr/share/man/man3/enckeyfilepwd_key.3.gz
for rpm in "$programs_rpm" "$devel_rpm"; do
  # What RHEL 7's rpm 4.11 reads: these rpmlib features and a gzip payload.
  requires=$(rpm -qp --requires "$rpm" 2>/dev/null)
  # -devel's pkg-config file names libsodium, which RHEL 7 has from EPEL 7.
  grep -Ev '^(rpmlib\((CompressedFileNames|FileDigests|PayloadFilesHavePrefix)\) <= [0-9.-]+|/usr/bin/pkg-config|pkgconfig\(libsodium\))$' \
    <<<"$requires" && fail "${rpm##*/} requires the above"
  [[ $(rpm -qp --qf '%{PAYLOADCOMPRESSOR} %{VERSION}' "$rpm" 2>/dev/null) == "gzip $version" ]] ||
    fail "${rpm##*/}: not a gzip payload of version $version"
  [[ $(rpm -qp --changelog "$rpm" 2>/dev/null | head -1) == *" - $version-1" ]] ||
    fail "${rpm##*/}: the changelog does not start with $version"
done
echo "portable-check: each RPM holds its files and requires nothing that RHEL 7 with EPEL lacks"

echo "rpmlint:"
lint=$(rpmlint -c packaging/rpmlint/sealstamp.toml -r packaging/rpmlint/sealstamp.rpmlintrc \
  "$programs_rpm" "$devel_rpm" 2>&1) || { echo "$lint"; fail "rpmlint reports the findings above"; }
grep -E ' [0-9]+ errors, [0-9]+ warnings' <<<"$lint"
grep -Eq ' 0 errors, 0 warnings' <<<"$lint" || { echo "$lint"; fail "rpmlint reports the findings above"; }

root=$work/rpm-root
mkdir "$root"
rpm_ --root "$root" --initdb
foreign=()
[[ $arch == "$(uname -m)" ]] || foreign=(--ignorearch)
rpm_ --root "$root" --install --nodeps "${foreign[@]}" "$programs_rpm" "$devel_rpm"
rpm_ --root "$root" --verify --nodeps sealstamp sealstamp-devel || fail "rpm -V reports the above"
run_in "$root" /usr/bin
if [[ $arch == "$(uname -m)" ]]; then
  scripts/consumer-check.sh --prefix "$root/usr"
fi
rpm_ --root "$root" --erase sealstamp sealstamp-devel
# What is left: the database, and the standard directories, which belong to
# the system's filesystem package and which neither package owns.
diff <(cd "$root" && find . -mindepth 1 -not -path './var*' | sort) - <<EOF ||
./usr
./usr/bin
./usr/include
./usr/lib64
./usr/lib64/cmake
./usr/lib64/pkgconfig
./usr/share
./usr/share/doc
./usr/share/man
./usr/share/man/man1
./usr/share/man/man3
./usr/share/man/man5
EOF
  fail "erasing the packages left the above in $root (< left, > may stay)"
echo "portable-check: both RPMs install into an empty root, verify, run and erase cleanly"

# The tarball's library, found where the folder was unpacked.
if [[ $arch == "$(uname -m)" ]]; then
  scripts/consumer-check.sh --prefix "$unpacked"
fi
cd "$source"
echo "portable-check: all well"
