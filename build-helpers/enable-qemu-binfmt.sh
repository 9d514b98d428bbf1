#!/usr/bin/env bash
# Lets this machine run arm64 and s390x programs directly, as the cross-built
# tests need when they start the programs under test: mounts binfmt_misc
# when it is missing and registers Debian's qemu-user-static interpreters
# for the two architectures (from /usr/share/binfmts), unless an entry for
# them is there already. Needs root; changes nothing when all is in place.
# Usage: build-helpers/enable-qemu-binfmt.sh
set -euo pipefail
dir=/proc/sys/fs/binfmt_misc

if [[ ! -e $dir/register ]]; then
  mount -t binfmt_misc binfmt_misc "$dir"
fi
for arch in aarch64 s390x; do
  [[ -e $dir/qemu-$arch ]] && continue
  entry=/usr/share/binfmts/qemu-$arch
  [[ -r $entry ]] || { echo "$0: $entry is missing: install qemu-user-static" >&2; exit 1; }
  field() { sed -n "s/^$1 //p" "$entry"; }
  # F: the interpreter is opened now, so it works inside any mount
  # namespace; P: the program keeps its own argv[0].
  flags=F
  [[ $(field preserve) == yes ]] && flags+=P
  printf ':qemu-%s:M:%s:%s:%s:%s:%s' "$arch" "$(field offset)" "$(field magic)" "$(field mask)" \
    "$(field interpreter)" "$flags" > "$dir/register"
done
