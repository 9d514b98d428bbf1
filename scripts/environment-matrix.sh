#!/usr/bin/env bash
# The programs where users run them: each work, in each environment and
# layout below, must end with the same status, standard output and files
# confined as with the confinement's layers failed (strace makes the
# Landlock call fail with ENOSYS and prctl with EINVAL, as on a kernel
# without either). A refused call shows as status 2 and a message where the
# other run did the work.
#
# Usage: scripts/environment-matrix.sh BUILD_DIR...
#   Each build directory holds sealtext/ and stampview/ with the programs,
#   dynamic or static. The Debian 13 C library is taken from
#   $SEALSTAMP_DEBIAN13_LIBC (default build/debian13-libc, which
#   build-helpers/install-deps.sh --all fetches); the dynamic programs run
#   through its loader, and the run fails when it is missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

(($# > 0)) || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
libc13=${SEALSTAMP_DEBIAN13_LIBC:-$root/build/debian13-libc}
loader13=$libc13/usr/lib64/ld-linux-x86-64.so.2
[[ -x $loader13 ]] || { echo "matrix: no Debian 13 C library in $libc13" >&2; exit 1; }
jemalloc=$(ls /usr/lib/*/libjemalloc.so.2 2>/dev/null | head -n1)
[[ -n $jemalloc ]] || { echo "matrix: libjemalloc2 is missing" >&2; exit 1; }
for tool in strace fakeroot faketime eatmydata python3; do
  command -v "$tool" >/dev/null || { echo "matrix: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The environments: a name, the words put before the program, and strace
# arguments of its own (a fault it injects, or a Landlock ABI it claims).
# "layers" is left to the two runs: the confined run keeps them.
block_sigsys=(python3 -c 'import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGSYS])
os.execv(sys.argv[1], sys.argv[1:])')
env_names=()
declare -A env_prefix env_strace
add_env() { env_names+=("$1"); env_prefix[$1]=$2; env_strace[$1]=$3; }
add_env plain "" ""
add_env glibc-2.41 "$loader13 --library-path $libc13/usr/lib/x86_64-linux-gnu" ""
add_env fakeroot "fakeroot" ""
add_env faketime "faketime -f +100d" ""
add_env faketime-m "faketime -m -f +100d" ""
add_env eatmydata "eatmydata" ""
add_env LD_DEBUG=all "env LD_DEBUG=all LD_DEBUG_OUTPUT=$work/ld-debug" ""
add_env jemalloc "env LD_PRELOAD=$jemalloc MALLOC_CHECK_=3 MALLOC_PERTURB_=165" ""
add_env malloc-check "env MALLOC_CHECK_=3 MALLOC_PERTURB_=165" ""
add_env sigsys-blocked "sigsys" ""
add_env errno-200 "" "-e inject=read:error=200:when=2"
add_env errno-524 "" "-e inject=read:error=524:when=2"
for abi in 1 2 3 4 5 6; do
  add_env "landlock-abi-$abi" "" "-e inject=landlock_create_ruleset:retval=$abi:when=1"
done
add_env no-landlock "" "-e inject=landlock_create_ruleset:error=ENOSYS"
add_env no-seccomp "" "-e inject=landlock_create_ruleset:error=ENOSYS -e inject=prctl:error=EINVAL"

fail_layers=(-e inject=landlock_create_ruleset:error=ENOSYS -e inject=prctl:error=EINVAL)

# Runs one command in an environment: confined ("on") or with the layers
# failed ("off"); prints nothing, leaves status and output in $work/last.*.
run_in() {
  local env=$1 mode=$2 dir=$3
  shift 3
  local prefix=() strace_args=()
  read -r -a prefix <<<"${env_prefix[$env]}"
  read -r -a strace_args <<<"${env_strace[$env]}"
  if [[ ${prefix[0]:-} == sigsys ]]; then prefix=("${block_sigsys[@]}"); fi
  if [[ $mode == off ]]; then
    # The environment's own fault stays; its Landlock claim is moot.
    local kept=() i
    for ((i = 0; i < ${#strace_args[@]}; i += 2)); do
      [[ ${strace_args[i + 1]} == inject=landlock* || ${strace_args[i + 1]} == inject=prctl* ]] && continue
      kept+=("${strace_args[i]}" "${strace_args[i + 1]}")
    done
    strace_args=("${kept[@]}" "${fail_layers[@]}")
  fi
  local status=0 tracer=()
  ((${#strace_args[@]} > 0)) && tracer=(strace -f -qq -o /dev/null "${strace_args[@]}" --)
  (cd "$dir" && "${outer[@]}" "${tracer[@]}" "${prefix[@]}" "$@") \
    <"$work/stdin" >"$work/last.out" 2>"$work/last.err" || status=$?
  echo "$status" >"$work/last.status"
}

# What a run leaves: status, output and the installation's files, as one
# line.
signature() {
  local tree=$1
  printf '%s %s %s' "$(cat "$work/last.status")" "$(sha256sum <"$work/last.out" | cut -c1-16)" \
    "$(cd "$tree" && find . -path ./elsewhere -prune -o -type f -printf '%p %m\n' -exec sha256sum {} \; 2>/dev/null |
      sort | sha256sum | cut -c1-16)"
}

# The layouts: an installation under $1 (HALVORINDIR's value is printed),
# with links out of the tree where the layout says.
make_install() {
  local base=$1 layout=$2 bin=$3 text=${4:-1.0}
  rm -rf "$base"
  mkdir -p "$base/inst/bin/configuration" "$base/elsewhere/configuration"
  cp "$bin/stampview/stampview" "$base/elsewhere/stampview"
  : >"$base/inst/bin/stampview"
  HALVORINDIR=$base/inst "$bin/stampview/stampwrite" "$text" >/dev/null
  case $layout in
    tree) ;;
    configuration-linked)
      mv "$base/inst/bin/configuration/.orvek.properties" "$base/elsewhere/configuration/"
      rmdir "$base/inst/bin/configuration"
      ln -s "$base/elsewhere/configuration" "$base/inst/bin/configuration" ;;
    properties-linked)
      mv "$base/inst/bin/configuration/.orvek.properties" "$base/elsewhere/properties"
      ln -s "$base/elsewhere/properties" "$base/inst/bin/configuration/.orvek.properties" ;;
    bin-linked)
      rm -rf "$base/elsewhere/bin"
      mv "$base/inst/bin" "$base/elsewhere/bin"
      ln -s "$base/elsewhere/bin" "$base/inst/bin" ;;
    marker-linked)
      rm "$base/inst/bin/stampview"
      ln -s "$base/elsewhere/stampview" "$base/inst/bin/stampview" ;;
    root)
      # The installation is the root of a chroot, with the programs and
      # what they load in /prog and the C library's places.
      mkdir -p "$base/inst/prog"
      cp "$bin/stampview/stampview" "$bin/stampview/stampcheck" "$bin/stampview/stampwrite" "$base/inst/prog/"
      local lib
      for lib in $(ldd "$bin/stampview/stampview" 2>/dev/null | grep -o '/[^ ]*'); do
        mkdir -p "$base/inst$(dirname "$lib")"
        cp -L "$lib" "$base/inst$lib"
      done ;;
  esac
}

# What runs outside the environment and the tracer: the prompt's answerer.
outer=()

# The works, each a program, its arguments, what HALVORINDIR is and what
# standard input gives.
rows=0
mismatches=0
worked=0
report() {
  rows=$((rows + 1))
  [[ $2 == "0 "* ]] && worked=$((worked + 1))
  # The plain run of stampview must work at all: a matrix of equal
  # failures would prove nothing.
  if [[ $1 == plain/tree/abs:\ stampview && $2 != "0 "* ]]; then
    mismatches=$((mismatches + 1))
    echo "FAILED $1: status ${2%% *}"
  fi
  if [[ $2 != "$3" ]]; then
    mismatches=$((mismatches + 1))
    printf 'MISMATCH %-52s confined: %s  layers failed: %s\n' "$1" "$2" "$3"
    sed 's/^/    confined said: /' "$work/on.err" | head -n 3
  fi
}

one() {
  # one NAME ENV BIN LAYOUT HALVORINDIR_MODE INPUT PROGRAM ARGS...
  local name=$1 env=$2 bin=$3 layout=$4 hmode=$5 input=$6
  shift 6
  local results=() mode
  for mode in on off; do
    local base=$work/case
    make_install "$base" "$layout" "$bin"
    case $name in
      *broken*) printf '\x55' | dd of="$base/inst/bin/configuration/.orvek.properties" bs=1 seek=100 conv=notrunc 2>/dev/null ;;
      *new*) rm -f "$base/inst/bin/configuration/.orvek.properties" "$base/elsewhere/configuration/.orvek.properties" \
               "$base/elsewhere/properties" ;;
    esac
    printf '%b' "$input" >"$work/stdin"
    local dir=$base value=$base/inst
    case $hmode in
      relative) value=inst ;;
      dotdot) value=elsewhere/../inst ;;
      empty) value= ;;
    esac
    local args=() a
    for a in "$@"; do args+=("${a//@INST@/$base/inst}"); done
    HALVORINDIR=$value run_in "$env" "$mode" "$dir" "${args[@]}"
    cp "$work/last.err" "$work/$mode.err"
    results+=("$(signature "$base")")
  done
  report "$env/$layout/$hmode: $name" "${results[0]}" "${results[1]}"
}

for build in "$@"; do
  bin=$(cd "$build" && pwd)
  st=$bin/sealtext/sealtext
  sv=$bin/stampview/stampview
  sc=$bin/stampview/stampcheck
  sw=$bin/stampview/stampwrite
  static=no
  file "$sv" | grep -Eq 'statically linked|static-pie linked' && static=yes
  sealed=$("$st" secret)
  rm -f "$work/seal.key"
  "$st" --new-key "$work/seal.key" >/dev/null
  keyed=$("$st" --key "$work/seal.key" secret)
  echo "== $build ($([[ $static == yes ]] && echo static || echo dynamic))"
  for env in "${env_names[@]}"; do
    [[ -n ${MATRIX_ENVS:-} && " $MATRIX_ENVS " != *" $env "* ]] && continue
    # A static program carries its own C library.
    [[ $env == glibc-2.41 && $static == yes ]] && continue
    one "sealtext ARG" "$env" "$bin" tree abs "" "$st" secret
    one "sealtext --stdin" "$env" "$bin" tree abs 'secret\nother\n' "$st" --stdin
    one "sealtext --check" "$env" "$bin" tree abs "$sealed\n" "$st" --check
    one "sealtext to /dev/full" "$env" "$bin" tree abs "" sh -c '"$0" secret >/dev/full' "$st"
    # The keyed form: its texts differ on every seal, so each row ends in
    # --check, whose answer does not.
    one "sealtext --key --check" "$env" "$bin" tree abs "$keyed\n" "$st" --key "$work/seal.key" --check
    one "sealtext --key ARG" "$env" "$bin" tree abs "" sh -c '"$0" --key "$1" secret | "$0" --key "$1" --check' \
      "$st" "$work/seal.key"
    one "sealtext --new-key" "$env" "$bin" tree abs "" \
      sh -c '"$0" --new-key "$1" >/dev/null && "$0" --key "$1" secret | "$0" --key "$1" --check' \
      "$st" @INST@/../elsewhere/new.key
    one "stampwrite into a missing directory" "$env" "$bin" tree abs "" "$sw" 2.0 @INST@/missing/file
    one "stampcheck of a missing directory" "$env" "$bin" tree abs "" "$sc" @INST@/missing
    outer=(python3 "$root/scripts/answer-prompt.py" secret)
    one "sealtext at the prompt" "$env" "$bin" tree abs "" "$st" --stdin
    outer=()
    for layout in tree configuration-linked properties-linked bin-linked marker-linked; do
      for hmode in abs relative dotdot; do
        [[ $layout != tree && $hmode != abs ]] && continue
        one "stampview" "$env" "$bin" "$layout" "$hmode" "" "$sv"
        one "stampcheck" "$env" "$bin" "$layout" "$hmode" "" "$sc"
        one "stampcheck --json" "$env" "$bin" "$layout" "$hmode" "" "$sc" --json
        one "stampcheck broken" "$env" "$bin" "$layout" "$hmode" "" "$sc"
        one "stampcheck --json broken" "$env" "$bin" "$layout" "$hmode" "" "$sc" --json
        one "stampwrite replacing" "$env" "$bin" "$layout" "$hmode" "" "$sw" 2.0
        one "stampwrite new" "$env" "$bin" "$layout" "$hmode" "" "$sw" 2.0
        one "stampwrite FILE" "$env" "$bin" "$layout" "$hmode" "" "$sw" 2.0 @INST@/bin/configuration/.orvek.properties
      done
    done
  done
  # HALVORINDIR empty: the root, in a chroot whose root is an installation.
  for env in plain no-landlock landlock-abi-1 sigsys-blocked; do
    one stampview "$env" "$bin" root empty "" chroot @INST@ /prog/stampview
    one stampcheck "$env" "$bin" root empty "" chroot @INST@ /prog/stampcheck
    one "stampcheck broken" "$env" "$bin" root empty "" chroot @INST@ /prog/stampcheck --json
    one "stampwrite FILE" "$env" "$bin" root empty "" chroot @INST@ /prog/stampwrite 2.0 /bin/configuration/.orvek.properties
  done
done

echo "matrix: $rows rows ($worked ended with status 0), $mismatches mismatches"
((mismatches == 0))
