#!/usr/bin/env bash
# Renders every man page of the project with groff's warnings all on
# (-ww), and fails on any warning or error.
# Usage: scripts/man-check.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
status=0
for page in $(git ls-files '*.[1-8]'); do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 groff -man -ww -z -Tutf8 "$page" 2>&1)
  if [[ -n $warnings ]]; then
    printf '%s:\n%s\n' "$page" "$warnings" >&2
    status=1
  else
    echo "clean: $page"
  fi
done
exit $status
