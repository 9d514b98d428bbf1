#!/usr/bin/env bash
# Runs the programs of several build trees, for different architectures, on
# the same inputs, and fails unless every output is byte for byte that of
# the first tree: cipher texts, version files, and what stampview and
# stampcheck print. Keyed cipher texts differ on every seal: there each
# tree must name the key as the first does, and open what the first sealed,
# and the first what each sealed. Programs for arm64 and s390x run under
# qemu-user.
# Usage: scripts/cross-arch-check.sh REFERENCE-BUILD-DIR BUILD-DIR...
#   e.g. scripts/cross-arch-check.sh build/package build/package-arm64 build/test-s390x
set -euo pipefail
# Bytes, not characters: read must split at each line feed, whatever the bytes.
export LC_ALL=C
(($# >= 2)) || { echo "usage: $0 REFERENCE-BUILD-DIR BUILD-DIR..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The inputs, made once: passwords of every length a line may have, with
# every byte value but the line feed and NUL, and version texts of the
# lengths that matter with every byte value but NUL. High bytes are there
# on purpose: plain char is signed on amd64 and unsigned on arm64 and s390x.
python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(20261216)
others = [b for b in range(1, 256) if b != 10]
with open(f"{work}/passwords", "wb") as f:
    for n in list(range(0, 129)) * 3:
        f.write(bytes(rng.choice(others) for _ in range(n)) + b"\n")
for i, n in enumerate([0, 1, 15, 16, 17, 100, 1023, 1024] + [rng.randrange(1, 1025) for _ in range(12)]):
    with open(f"{work}/text-{i:02}", "wb") as f:
        f.write(bytes(rng.randrange(1, 256) for _ in range(n)))
PY

# shellcheck source=scripts/emulator.sh
source "$(dirname "${BASH_SOURCE[0]}")/emulator.sh"

# outputs BUILD-DIR OUT: every output of the programs of BUILD-DIR, in OUT.
outputs() {
  local build=$1 out=$2 run=$work/run
  local emu
  emu=$(emulator "$build/sealtext/sealtext")
  # shellcheck disable=SC2086  # the emulator's words
  sealtext() { $emu "$build/sealtext/sealtext" "$@"; }
  # shellcheck disable=SC2086
  stamp() { local p=$1; shift; $emu "$build/stampview/$p" "$@"; }
  mkdir -p "$out"
  sealtext --stdin <"$work/passwords" >"$out/sealed"
  sealtext --check <"$out/sealed" >"$out/checked"
  while IFS= read -r password; do sealtext "$password"; done <"$work/passwords" >"$out/sealed-as-arguments"
  sealtext --key "$work/seal.key" --stdin <"$work/passwords" >"$out.keyed"
  cut -c1-17 "$out.keyed" >"$out/keyed-headers"
  if [[ -f $work/reference.keyed ]]; then
    sealtext --key "$work/seal.key" --check <"$work/reference.keyed" ||
      { echo "cross-arch: $build does not open what $reference sealed under a key" >&2; return 1; }
  fi
  for text in "$work"/text-*; do
    local name=${text##*/}
    rm -rf "$run" && mkdir -p "$run/bin" && : >"$run/bin/stampview"
    HALVORINDIR=$run stamp stampwrite -- "$(cat "$text")"
    cp "$run/bin/configuration/.orvek.properties" "$out/$name.properties"
    HALVORINDIR=$run stamp stampview >"$out/$name.view"
    stamp stampcheck --json "$run" >"$out/$name.json"
    # A damaged body: stampcheck prints the checksum that it should carry.
    printf '\x5a' | dd of="$run/bin/configuration/.orvek.properties" bs=1 seek=600 conv=notrunc status=none
    stamp stampcheck "$run" >"$out/$name.damaged" || true
  done
}

reference=$1
"$reference/sealtext/sealtext" --new-key "$work/seal.key" >/dev/null
outputs "$1" "$work/reference"
echo "cross-arch: $(find "$work/reference" -type f | wc -l) outputs of $1 ($(file -b "$1/sealtext/sealtext" | cut -d, -f2))"
status=0
for build in "${@:2}"; do
  outputs "$build" "$work/other"
  what=$(file -b "$build/sealtext/sealtext" | cut -d, -f2)
  "$reference/sealtext/sealtext" --key "$work/seal.key" --check <"$work/other.keyed" ||
    { echo "cross-arch: $reference does not open what $build sealed under a key" >&2; status=1; }
  if diff -r "$work/reference" "$work/other" >/dev/null; then
    echo "cross-arch: the same for $build ($what)"
  else
    echo "cross-arch: DIFFERENT for $build ($what):" >&2
    diff -rq "$work/reference" "$work/other" | head -20 >&2 || true
    status=1
  fi
  rm -rf "$work/other" "$work/other.keyed"
done
exit $status
