# Settings shared by the programs and their libraries.
#
# The programs start, do a few microseconds of work and exit, so start-up is
# most of what they cost. They are built without exceptions and RTTI, and
# linked by the C driver: any use of the C++ runtime library (iostreams,
# operator new, exception support) then fails to link instead of silently
# adding libstdc++ to every run.

function(sealstamp_library target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

function(sealstamp_program target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()
