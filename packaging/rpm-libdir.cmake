# Run by cpack on its staging tree before it packs: RPM-based distributions
# keep 64-bit libraries in /usr/lib64, where the portable tarball has lib/.
# For the RPM generator the library's directory is renamed, and the two
# files that name it, the .pc file and the CMake file that imports the
# library, are changed to match. Both find the prefix from where they lie,
# which is as deep under lib64/ as under lib/. Other generators are left
# alone.
if(NOT CPACK_GENERATOR STREQUAL "RPM")
  return()
endif()

# replace_once(FILE FROM TO): FROM must be in FILE.
function(replace_once file from to)
  file(READ "${file}" text)
  string(FIND "${text}" "${from}" at)
  if(at LESS 0)
    message(FATAL_ERROR "rpm-libdir: ${file} does not hold '${from}'")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()

file(GLOB libdirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/lib")
foreach(lib IN LISTS libdirs)
  get_filename_component(usr "${lib}" DIRECTORY)
  file(RENAME "${lib}" "${usr}/lib64")
  file(GLOB pc_files "${usr}/lib64/pkgconfig/*.pc")
  foreach(pc IN LISTS pc_files)
    replace_once("${pc}" "libdir=\${prefix}/lib\n" "libdir=\${prefix}/lib64\n")
  endforeach()
  file(GLOB imports "${usr}/lib64/cmake/*/*Targets-*.cmake")
  foreach(import IN LISTS imports)
    replace_once("${import}" "\${_IMPORT_PREFIX}/lib/" "\${_IMPORT_PREFIX}/lib64/")
  endforeach()
endforeach()
