# What the Debian cross toolchain files share; they set triple,
# SEALSTAMP_DEBIAN_ARCHITECTURE and SEALSTAMP_QEMU first.
set(CMAKE_C_COMPILER ${triple}-gcc-12)
set(CMAKE_CXX_COMPILER ${triple}-g++-12)
# Without the cross compiler, say what to install, rather than CMake's own
# complaint about a compiler that is not there.
find_program(sealstamp_cross_compiler ${CMAKE_CXX_COMPILER} NO_CACHE)
if(NOT sealstamp_cross_compiler)
  message(FATAL_ERROR
    "${CMAKE_CXX_COMPILER} is not installed: install the Debian package g++-${triple} "
    "(build-helpers/install-deps.sh --all installs it).")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})

# Libraries and headers come from the cross compiler's tree and libsodium's
# only; tools
# from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
# Debian's libsodium-dev for the target, unpacked by install-deps.sh --all.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/local/lib/sealstamp-cross/${SEALSTAMP_DEBIAN_ARCHITECTURE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the test programs under qemu-user; the programs that they start
# in turn are run by the kernel's binfmt_misc entry for qemu
# (build-helpers/enable-qemu-binfmt.sh). Both find the target's shared
# libraries through QEMU_LD_PREFIX, which the test presets set.
set(CMAKE_CROSSCOMPILING_EMULATOR ${SEALSTAMP_QEMU} -L /usr/${triple})
