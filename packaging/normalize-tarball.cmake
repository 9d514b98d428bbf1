# Run by cpack on the packages it made: cpack's archive writer stores files
# in the order the file system lists them, which differs between two
# checkouts. The tarball is written again from the same staging tree with
# GNU tar: names sorted, owner and group 0, every time SOURCE_DATE_EPOCH,
# and gzip without a name or time; every directory is 755. Other generators' packages are left
# alone.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()
foreach(tarball IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
  get_filename_component(parent "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
  # cpack made the top folder itself, under the umask.
  file(CHMOD "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(ENV{LC_ALL} C)
  execute_process(
    COMMAND tar --create --format=gnu --sort=name --numeric-owner --owner=0 --group=0
            "--mtime=@$ENV{SOURCE_DATE_EPOCH}" --directory "${parent}" "${top}"
    COMMAND gzip -9 -n
    OUTPUT_FILE "${tarball}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
