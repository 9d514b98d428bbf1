# Sourced by the scripts that run programs built for another architecture.
# emulator PROGRAM prints the qemu-user command line that runs PROGRAM on
# this machine: nothing for an amd64 program; fails for an architecture it
# does not know.
emulator() {
  case $(file -b "$1") in
    *aarch64*) echo "qemu-aarch64-static -L /usr/aarch64-linux-gnu" ;;
    *S/390*) echo "qemu-s390x-static -L /usr/s390x-linux-gnu" ;;
    *x86-64*) echo "" ;;
    *) echo "cannot tell the architecture of $1" >&2; return 1 ;;
  esac
}
