# shellcheck shell=bash
# Sourced by the scripts that measure the programs (count-instructions.sh,
# time-runs.sh). need_programs BUILD makes sure that BUILD holds the four
# programs: build/release is configured and built from the release preset
# when they are missing there; any other directory must have been built
# already, and the script ends with a message when it was not.
need_programs() {
  local build=$1 program
  for program in sealtext/sealtext stampview/stampview stampview/stampwrite stampview/stampcheck; do
    if [[ ! -x $build/$program ]]; then
      if [[ $build != build/release ]]; then
        echo "no programs in $build: build it first, or leave out the argument to use build/release" >&2
        exit 1
      fi
      cmake --preset release >/dev/null
      cmake --build --preset release --target sealtext stampview stampwrite stampcheck
      return
    fi
  done
}
