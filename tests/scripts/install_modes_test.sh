#!/usr/bin/env bash
# Installs the build tree under umask 077: every directory that the
# installation creates must be 755, so that other users can run the
# programs and read the pages, and a directory that was there before keeps
# its mode. Both a whole installation and one component, as cpack makes
# them, into a prefix and under DESTDIR.
# Usage: install_modes_test.sh BUILD-DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077
status=0

# check NAME ROOT [cmake --install options]: installs into ROOT/... and
# checks the modes of every directory under ROOT.
check() {
  local name=$1 root=$2; shift 2
  mkdir -p "$root/existing"
  chmod 750 "$root/existing"
  cmake --install "$build" "$@" >/dev/null
  local wrong
  wrong=$(find "$root" -mindepth 1 -type d -not -path "$root/existing" -not -perm 755 -printf '%m %p\n')
  if [[ -n $wrong ]]; then
    echo "$name: directories that are not 755:"
    echo "$wrong"
    status=1
  fi
  if [[ $(stat -c %a "$root/existing") != 750 ]]; then
    echo "$name: a directory that was there before lost its mode"
    status=1
  fi
  [[ -x $(find "$root" -name stampview -type f | head -1) ]] || { echo "$name: nothing installed"; status=1; }
}

check "whole installation" "$work/whole" --prefix "$work/whole/existing/a/b"
check "one component" "$work/component" --prefix "$work/component/existing/c" --component programs
DESTDIR=$work/destdir/existing/d check "under DESTDIR" "$work/destdir" --prefix /usr/local
exit $status
