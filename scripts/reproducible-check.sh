#!/usr/bin/env bash
# Builds the packages of each preset three times from the last commit, and
# fails unless every package (.deb, .rpm and .tar.gz) is byte for byte the
# same each time:
#   a  a clean clone, umask 022, TZ UTC, locale C.UTF-8;
#   b  another clean clone, deeper in another directory, built later, with
#      umask 077, TZ XST-5:45 and locale POSIX;
#   c  the tree that `git archive` gives, without git history, umask 022.
# Prints the sha256 of each package.
# Usage: scripts/reproducible-check.sh [package-preset...]   (default: package)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
presets=("$@")
((${#presets[@]})) || presets=(package)
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "reproducible: note: uncommitted changes are not built; the last commit is" >&2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The packages take SOURCE_DATE_EPOCH from the environment when it is set;
# here they must find their time themselves.
unset SOURCE_DATE_EPOCH

# build DIR UMASK TZ LOCALE: the packages of every preset, built in DIR.
build() {
  local dir=$1
  (
    cd "$dir"
    umask "$2"
    for preset in "${presets[@]}"; do
      TZ=$3 LC_ALL=$4 LANG=$4 cmake --workflow --preset "$preset" >"$dir.log" 2>&1 ||
        { cat "$dir.log" >&2; exit 1; }
    done
  )
}
first=$work/a
trees=("$work/second/b-in-a-deeper-directory" "$work/archive/c-from-git-archive")
git clone --quiet --no-local . "$first"
build "$first" 022 UTC C.UTF-8
git clone --quiet --no-local . "${trees[0]}"
build "${trees[0]}" 077 XST-5:45 POSIX
mkdir -p "${trees[1]}"
git archive HEAD | tar -x -C "${trees[1]}"
build "${trees[1]}" 022 UTC C.UTF-8

# show_difference FIRST OTHER: what differs between two packages.
show_difference() {
  local one=$1 two=$2 x=$work/x
  rm -rf "$x"
  mkdir -p "$x/1" "$x/2"
  case $one in
    *.deb)
      diff <(dpkg-deb -c "$one") <(dpkg-deb -c "$two") || true
      dpkg-deb -R "$one" "$x/1/tree" && dpkg-deb -R "$two" "$x/2/tree" ;;
    *.rpm)
      diff <(rpm -qpi --dump "$one" 2>/dev/null) <(rpm -qpi --dump "$two" 2>/dev/null) || true
      (cd "$x/1" && rpm2cpio "$one" | cpio -idm --quiet) && (cd "$x/2" && rpm2cpio "$two" | cpio -idm --quiet) ;;
    *.tar.gz)
      diff <(tar -tvzf "$one") <(tar -tvzf "$two") || true
      tar -xzf "$one" -C "$x/1" && tar -xzf "$two" -C "$x/2" ;;
  esac
  diff -r "$x/1" "$x/2" || true
}

status=0
for preset in "${presets[@]}"; do
  packages=("$first/build/$preset"/*.{deb,rpm,tar.gz})
  for package in "${packages[@]}"; do
    [[ -e $package ]] || continue
    name=${package##*/}
    same=yes
    for tree in "${trees[@]}"; do
      other=$tree/build/$preset/$name
      if [[ ! -f $other ]] || ! cmp -s "$package" "$other"; then
        same=no
        status=1
        echo "DIFFERENT $preset/$name in ${tree##*/}:"
        sha256sum "$package" "$other" || true
        [[ -f $other ]] && show_difference "$package" "$other"
      fi
    done
    if [[ $same == yes ]]; then
      echo "same      $(sha256sum "$package" | cut -d' ' -f1)  $preset/$name"
    fi
  done
done
exit $status
