#!/usr/bin/env bash
# Inspects the Debian packages of a package build tree:
#   - each package holds exactly its own files (the split of a library);
#   - one version everywhere: project(VERSION), the packages, every
#     program's --version, the man pages, the changelog, the .pc file and
#     the CMake version file;
#   - lintian reports no error and no warning (informational tags are shown).
# Programs of another architecture run under qemu-user.
# Usage: scripts/package-check.sh [build-dir]   (default build/package)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/package}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package-check: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ -n $arch ]] || fail "no Debian architecture in $build/CPackConfig.cmake"
triple=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=lib\///p' "$build/CMakeCache.txt")
[[ -n $triple ]] || triple=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
echo "package-check: version $version, architecture $arch"

programs=$build/sealstamp_${version}_$arch.deb
dev=$build/libkeyfilepwdenc-dev_${version}_$arch.deb
[[ -f $programs && -f $dev ]] || fail "missing $programs or $dev"

# Exactly these files, links and directories, in this order.
expect_files() {
  local deb=$1; shift
  diff <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./||; /\/$/d') <(printf '%s\n' "$@") ||
    fail "${deb##*/} does not hold exactly the files it should (above: < has, > should)"
}
expect_files "$programs" \
  usr/bin/sealtext usr/bin/stampcheck usr/bin/stampview usr/bin/stampwrite \
  usr/share/doc/sealstamp/changelog.gz usr/share/doc/sealstamp/copyright \
  usr/share/man/man1/sealtext.1.gz usr/share/man/man1/stampcheck.1.gz \
  usr/share/man/man1/stampview.1.gz usr/share/man/man1/stampwrite.1.gz \
  usr/share/man/man5/orvek.properties.5.gz
expect_files "$dev" \
  usr/include/keyfilepwdenc.h \
  "usr/lib/$triple/cmake/keyfilepwdenc/keyfilepwdencConfig.cmake" \
  "usr/lib/$triple/cmake/keyfilepwdenc/keyfilepwdencConfigVersion.cmake" \
  "usr/lib/$triple/cmake/keyfilepwdenc/keyfilepwdencTargets-release.cmake" \
  "usr/lib/$triple/cmake/keyfilepwdenc/keyfilepwdencTargets.cmake" \
  "usr/lib/$triple/libkeyfilepwdenc.a" \
  "usr/lib/$triple/pkgconfig/keyfilepwdenc.pc" \
  usr/share/doc/libkeyfilepwdenc-dev/changelog.gz usr/share/doc/libkeyfilepwdenc-dev/copyright \
  usr/share/man/man3/deckeyfilepwd.3.gz usr/share/man/man3/deckeyfilepwd_key.3.gz \
  usr/share/man/man3/enckeyfilepwd.3.gz usr/share/man/man3/enckeyfilepwd_key.3.gz

# One version everywhere.
dpkg-deb -x "$programs" "$work/root"
dpkg-deb -x "$dev" "$work/root"
same() { [[ $2 == "$3" ]] || fail "$1 says '$2', expected '$3'"; }
for deb in "$programs" "$dev"; do
  same "${deb##*/}" "$(dpkg-deb -f "$deb" Version)" "$version"
done
# shellcheck source=scripts/emulator.sh
source scripts/emulator.sh
emu=$(emulator "$work/root/usr/bin/sealtext")
for program in sealtext stampwrite stampcheck; do
  # shellcheck disable=SC2086  # the emulator's words
  same "$program --version" "$($emu "$work/root/usr/bin/$program" --version)" "$program $version"
done
for page in "$work"/root/usr/share/man/man*/*.gz; do
  [[ -L $page ]] && continue
  same "${page##*/}" "$(zcat "$page" | sed -n '1s/^\.TH [^ ]* [0-9] "[^"]*" "\([^"]*\)".*/\1/p')" "sealstamp $version"
done
for changelog in "$work"/root/usr/share/doc/*/changelog.gz; do
  same "$changelog" "$(zcat "$changelog" | sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p')" "$version"
done
same keyfilepwdenc.pc "$(sed -n 's/^Version: //p' "$work/root/usr/lib/$triple/pkgconfig/keyfilepwdenc.pc")" "$version"
same keyfilepwdencConfigVersion.cmake \
  "$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$work/root/usr/lib/$triple/cmake/keyfilepwdenc/keyfilepwdencConfigVersion.cmake")" \
  "$version"
echo "package-check: every file and every version as expected"

for deb in "$programs" "$dev"; do
  echo "lintian ${deb##*/}:"
  lintian --fail-on error,warning --display-info "$deb" 2>&1 | grep -v "^running with root privileges" || true
  lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian reports an error or a warning on ${deb##*/}"
done
