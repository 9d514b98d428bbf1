# Run by cpack last, on the packages as they are shipped: prints the sha256
# of each, for the release notes and for whoever checks a download.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${package}" sum)
  get_filename_component(name "${package}" NAME)
  message(STATUS "sha256 ${sum}  ${name}")
endforeach()
