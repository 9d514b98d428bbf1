# Run by cpack on the packages it made: the header of each member of a .deb
# (an ar archive) carries the mode of the file that cpack packed, which
# follows the umask of the build. Each member's mode becomes 644, as
# dpkg-deb writes it; other generators' packages are left alone. A header
# is 60 bytes: name 16, time 12, owner 6, group 6, mode 8, size 10, magic 2;
# members start on even offsets.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${deb}" total)
  set(offset 8)  # after "!<arch>\n"
  while(offset LESS total)
    file(READ "${deb}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    if(NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: no ar member header at offset ${offset}")
    endif()
    math(EXPR mode_at "${offset} + 40")
    execute_process(COMMAND printf "100644  "
      COMMAND dd "of=${deb}" bs=1 seek=${mode_at} conv=notrunc status=none
      COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
