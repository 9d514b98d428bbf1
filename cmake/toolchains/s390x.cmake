# Cross build for Debian s390x, a big-endian target, with Debian's cross
# compiler (g++-s390x-linux-gnu); its programs run here under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(triple s390x-linux-gnu)
set(SEALSTAMP_DEBIAN_ARCHITECTURE s390x)
set(SEALSTAMP_QEMU qemu-s390x-static)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
