# Cross build for Debian arm64 with Debian's cross compiler
# (g++-aarch64-linux-gnu). Programs built here run on this machine under
# qemu-user, which finds the target's C library in the cross compiler's
# tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triple aarch64-linux-gnu)
set(SEALSTAMP_DEBIAN_ARCHITECTURE arm64)
set(SEALSTAMP_QEMU qemu-aarch64-static)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
