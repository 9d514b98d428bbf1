# Every directory that installing creates gets mode 755, whatever the
# umask: mkdir applies the umask to the mode that CMake asks for, so under
# umask 077 bin/ and the rest would be 0700, and no other user could run the
# programs. Directories that were there before keep their mode.
#
# sealstamp_install_directories(BEGIN dir...) records, before anything is
# installed, which of the given directories (relative to the prefix, or
# absolute) and of their parents exist; sealstamp_install_directories(END)
# gives mode 755 to those of them that exist afterwards and did not before.
# Both run for every component (ALL_COMPONENTS), and CMP0082 keeps install
# rules in the order in which they are declared, so the first runs before
# the subdirectories' rules and the second after them.
function(sealstamp_install_directories when)
  if(when STREQUAL "BEGIN")
    set(code [=[
set(_sealstamp_created_candidates "")
foreach(_sealstamp_dir IN LISTS _sealstamp_dirs)
  if(IS_ABSOLUTE "${_sealstamp_dir}")
    set(_sealstamp_dir "$ENV{DESTDIR}${_sealstamp_dir}")
  else()
    set(_sealstamp_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_sealstamp_dir}")
  endif()
  cmake_path(NORMAL_PATH _sealstamp_dir)
  while(NOT EXISTS "${_sealstamp_dir}")
    list(APPEND _sealstamp_created_candidates "${_sealstamp_dir}")
    cmake_path(GET _sealstamp_dir PARENT_PATH _sealstamp_parent)
    if(_sealstamp_parent STREQUAL _sealstamp_dir)
      break()
    endif()
    set(_sealstamp_dir "${_sealstamp_parent}")
  endwhile()
endforeach()
list(REMOVE_DUPLICATES _sealstamp_created_candidates)
]=])
    list(JOIN ARGN ";" dirs)
    install(CODE "set(_sealstamp_dirs \"${dirs}\")\n${code}" ALL_COMPONENTS)
  else()
    install(CODE [=[
foreach(_sealstamp_dir IN LISTS _sealstamp_created_candidates)
  if(IS_DIRECTORY "${_sealstamp_dir}" AND NOT IS_SYMLINK "${_sealstamp_dir}")
    file(CHMOD "${_sealstamp_dir}" DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
]=] ALL_COMPONENTS)
  endif()
endfunction()
