#!/usr/bin/env bash
# Builds the Debian packages of each preset twice, from two clean clones of
# the last commit that differ in directory, time, umask, time zone and
# locale, and fails unless every .deb of the first build is byte for byte
# the .deb of the second. Prints the sha256 of each.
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

# build DIR UMASK TZ LOCALE: a clean clone in DIR, its packages built there.
build() {
  local dir=$1
  git clone --quiet --no-local . "$dir"
  (
    cd "$dir"
    umask "$2"
    for preset in "${presets[@]}"; do
      TZ=$3 LC_ALL=$4 LANG=$4 cmake --workflow --preset "$preset" >"$dir.log" 2>&1 ||
        { cat "$dir.log" >&2; exit 1; }
    done
  )
}
build "$work/a" 022 UTC C.UTF-8
build "$work/second/b-in-a-deeper-directory" 077 XST-5:45 POSIX

status=0
for preset in "${presets[@]}"; do
  for first in "$work"/a/build/"$preset"/*.deb; do
    name=${first##*/}
    second=$work/second/b-in-a-deeper-directory/build/$preset/$name
    if cmp -s "$first" "$second"; then
      echo "same      $(sha256sum "$first" | cut -d' ' -f1)  $preset/$name"
    else
      status=1
      echo "DIFFERENT $preset/$name:"
      sha256sum "$first" "$second"
      diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$second") || true
      mkdir -p "$work/x1" "$work/x2"
      dpkg-deb -R "$first" "$work/x1/$name" && dpkg-deb -R "$second" "$work/x2/$name"
      diff -r "$work/x1/$name" "$work/x2/$name" || true
    fi
  done
done
exit $status
