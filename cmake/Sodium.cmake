# libsodium, for the keyed form. The programs and the library's own tests
# link its static library, so that the programs need the C library alone
# and start without loading another shared object; the installed
# keyfilepwdenc library leaves the choice to the component that links it
# (its package files name libsodium).
find_path(SEALSTAMP_SODIUM_INCLUDE_DIR sodium.h)
find_library(SEALSTAMP_SODIUM_STATIC_LIBRARY NAMES libsodium.a)
if(NOT SEALSTAMP_SODIUM_INCLUDE_DIR OR NOT SEALSTAMP_SODIUM_STATIC_LIBRARY)
  if(CMAKE_CROSSCOMPILING)
    set(_sodium_how "run build-helpers/install-deps.sh --all, which unpacks Debian's libsodium-dev for ${SEALSTAMP_DEBIAN_ARCHITECTURE} into /usr/local/lib/sealstamp-cross/${SEALSTAMP_DEBIAN_ARCHITECTURE}")
  else()
    set(_sodium_how "install the Debian package libsodium-dev (build-helpers/install-deps.sh installs it)")
  endif()
  message(FATAL_ERROR "libsodium's header or static library is missing: ${_sodium_how}.")
endif()
add_library(keyfilepwdenc::sodium STATIC IMPORTED)
set_target_properties(keyfilepwdenc::sodium PROPERTIES
  IMPORTED_LOCATION "${SEALSTAMP_SODIUM_STATIC_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${SEALSTAMP_SODIUM_INCLUDE_DIR}")
