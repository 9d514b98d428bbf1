# Every compiler and linker flag that a build chooses, each written once.
# The presets only turn these on; the flags themselves live here.

# Everything that ships (the Release builds: the Debian packages and the
# portable ones) is built at CMake's Release level, -O3. The codec computes
# its GF(2^8) products at run time, as its design asks, and -O3 more than
# halves the work of a sealing: at -O2 sealtext with a 128-byte argument
# costs 1.8 times an empty C program, beyond the goal of 1.6.

# A Release build is hardened as Debian hardens its packages: fortified
# calls, the stack protector, stack clash protection, read-only relocations
# bound at start, and the control-flow protection of the processor that the
# compiler builds for (-fcf-protection on x86_64, -mbranch-protection=standard
# on arm64, none on s390x). The compiler is asked, not the preset nor the
# host: a preset builds on any host, and a compiler may target another one.
option(SEALSTAMP_HARDENING "Harden Release builds" ON)
include(CheckCSourceCompiles)
check_c_source_compiles("#ifndef __x86_64__\n#error not x86_64\n#endif\nint main(void) { return 0; }"
  SEALSTAMP_TARGETS_X86_64)
check_c_source_compiles("#ifndef __aarch64__\n#error not aarch64\n#endif\nint main(void) { return 0; }"
  SEALSTAMP_TARGETS_AARCH64)
if(SEALSTAMP_TARGETS_X86_64)
  set(_sealstamp_control_flow -fcf-protection)
elseif(SEALSTAMP_TARGETS_AARCH64)
  set(_sealstamp_control_flow -mbranch-protection=standard)
else()
  set(_sealstamp_control_flow "")
endif()
set(SEALSTAMP_CONTROL_FLOW_PROTECTION "${_sealstamp_control_flow}" CACHE STRING
  "The control-flow protection flag of the target processor, for a hardened build")
if(SEALSTAMP_HARDENING)
  foreach(flag -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection
      ${SEALSTAMP_CONTROL_FLOW_PROTECTION})
    add_compile_options("$<$<CONFIG:Release>:${flag}>")
  endforeach()
  add_link_options("$<$<CONFIG:Release>:-Wl,-z,relro>" "$<$<CONFIG:Release>:-Wl,-z,now>")
endif()

# A program's start-up looks for the symbols that the C runtime's start
# files only might use (the clone tables of transactional memory, gprof's
# hook: weak references) in every library loaded, and finds none: three
# lookups in vain, 2,750 instructions of a sealtext run of 174,000. The x86
# linker settles them as absent when it links the program, as the loader
# would find them; other targets' linkers do not take the option. A
# library keeps its weak references for the program that loads it.
if(SEALSTAMP_TARGETS_X86_64)
  add_link_options(
    "$<$<AND:$<CONFIG:Release>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>:-Wl,-z,nodynamic-undefined-weak>")
endif()

# The warnings that the whole tree builds clean under, as errors.
option(SEALSTAMP_STRICT "Build with the project's warnings, as errors" OFF)
if(SEALSTAMP_STRICT)
  add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)
endif()

# Sanitizers, for the test and fuzz builds: "address,undefined", with
# "fuzzer-no-link" for libFuzzer's instrumentation, which only the fuzz
# targets link.
set(SEALSTAMP_SANITIZE "" CACHE STRING "Sanitizers to build with, as -fsanitize= takes them")
if(SEALSTAMP_SANITIZE)
  add_compile_options(-fsanitize=${SEALSTAMP_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  string(REPLACE "fuzzer-no-link," "" _sealstamp_link_sanitizers "${SEALSTAMP_SANITIZE}")
  add_link_options(-fsanitize=${_sealstamp_link_sanitizers})
endif()

if(ENABLE_COVERAGE)
  add_compile_options(--coverage)
  add_link_options(--coverage)
endif()

# The programs of a sanitized or coverage build run unconfined: the
# sanitizers' runtimes make calls of their own to report and to look for
# leaks, and the coverage counts are written out at the exit, where the
# confinement would refuse both.
if(SEALSTAMP_SANITIZE OR ENABLE_COVERAGE)
  add_compile_definitions(SEALSTAMP_UNCONFINED)
endif()
