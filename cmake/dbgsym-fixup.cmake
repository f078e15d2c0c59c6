# Run by CPack once it has built the packages (CPACK_POST_BUILD_SCRIPTS):
# makes the -dbgsym package as Debian's own tools make one. CPack 3.25 lists
# its file in md5sums under the build tree's absolute path, leaves the debug
# file executable, and gives it no doc directory; Debian's debug packages
# link theirs to the main package's, whose exact version they depend on.
foreach(_ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  set(_tree "${_ddeb}.tree")
  file(REMOVE_RECURSE "${_tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${_ddeb}" "${_tree}" COMMAND_ERROR_IS_FATAL ANY)

  file(MAKE_DIRECTORY "${_tree}/usr/share/doc")
  file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${_tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym" SYMBOLIC)

  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${_tree}" "${_tree}/usr/*")
  list(SORT _files)
  set(_sums "")
  foreach(_f IN LISTS _files)
    if(IS_SYMLINK "${_tree}/${_f}")
      continue()
    endif()
    file(CHMOD "${_tree}/${_f}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${_tree}/${_f}" _sum)
    string(APPEND _sums "${_sum}  ${_f}\n")
  endforeach()
  file(WRITE "${_tree}/DEBIAN/md5sums" "${_sums}")

  execute_process(COMMAND dpkg-deb --root-owner-group --build "${_tree}" "${_ddeb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${_tree}")
endforeach()
