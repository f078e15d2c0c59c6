# Install rules and the Debian package.
#
#   cmake --install <build> [--prefix P]   (default prefix /usr/local)
#     P/sbin/ipset-allowlist-agent          the daemon: it needs CAP_NET_ADMIN
#                                           and is started by systemd, not users
#     P/lib/systemd/system/ipset-allowlist-agent.service
#     P/lib/systemd/system/ipset-allowlist-agent-restore.service
#                                           the agent's binary, env file and
#                                           docs named under P (rewritten at
#                                           install time)
#     SYSCONF/ipset-allowlist-agent/ipset-allowlist-agent.env, mode 0600
#                                           /etc for P = /usr or /, else P/etc;
#                                           an existing file is never replaced
#     P/share/man/man8/ipset-allowlist-agent.8.gz
#     P/share/doc/ipset-allowlist-agent/    operations.md, README.md,
#                                           openapi.yaml, the env file's
#                                           example, copyright and
#                                           changelog.gz
#
#   cpack -G DEB (make package)             the same files with P = /usr, the
#                                           env file a conffile, Depends from
#                                           dpkg-shlibdeps plus ipset and
#                                           ca-certificates, lintian's
#                                           overrides; the binary stripped, its
#                                           debug information in the -dbgsym
#                                           package (a .ddeb) under
#                                           /usr/lib/debug/.build-id
include(GNUInstallDirs)

set(AGENT_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the install prefix")
set(AGENT_PACKAGE_MAINTAINER "ipset-allowlist-agent maintainers <agent-maintainers@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

# The package's version is the changelog's latest entry; the two must agree.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog _changelog_top LIMIT_COUNT 1)
if(NOT _changelog_top MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with '${_changelog_top}', "
                      "not an entry for ${PROJECT_NAME} ${PROJECT_VERSION}")
endif()

install(TARGETS agent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/docs/openapi.yaml ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/${PROJECT_NAME}.env
        DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME ${PROJECT_NAME}.env.example)

# Debian wants the manual page and the changelog compressed with gzip -9n
# (no name or time stamp, so the same input gives the same bytes).
find_program(AGENT_GZIP gzip REQUIRED)
foreach(_doc "packaging/${PROJECT_NAME}.8" "packaging/debian/changelog")
  get_filename_component(_name ${_doc} NAME)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/${_name}.gz
                     COMMAND ${AGENT_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${_doc} > ${PROJECT_BINARY_DIR}/packaging/${_name}.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/${_doc} VERBATIM)
  list(APPEND _compressed_docs ${PROJECT_BINARY_DIR}/packaging/${_name}.gz)
endforeach()
add_custom_target(agent_docs DEPENDS ${_compressed_docs})
# The README's build commands build only the agent; installing needs these too.
add_dependencies(agent agent_docs)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${PROJECT_NAME}.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit and the env file depend on the prefix of this install run, which
# differs between `cmake --install --prefix` and CPack (/usr), so they are
# resolved when the install runs, not when the project is configured.
install(CODE "
  set(_name \"${PROJECT_NAME}\")
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(_prefix STREQUAL \"/usr\" OR _prefix STREQUAL \"/\")
    set(_sysconf \"/etc\")
  else()
    set(_sysconf \"\${_prefix}/etc\")
  endif()
  set(_sbin \"${CMAKE_INSTALL_SBINDIR}\")
  cmake_path(ABSOLUTE_PATH _sbin BASE_DIRECTORY \"\${_prefix}\" NORMALIZE)
  set(_doc \"${CMAKE_INSTALL_DOCDIR}\")
  cmake_path(ABSOLUTE_PATH _doc BASE_DIRECTORY \"\${_prefix}\" NORMALIZE)
  set(_units \"${AGENT_SYSTEMD_UNITDIR}\")
  cmake_path(ABSOLUTE_PATH _units BASE_DIRECTORY \"\${_prefix}\" NORMALIZE)

  # The agent's unit and the one that restores its set at boot (which runs
  # ipset, not the agent, and keeps its state directory under /var/lib).
  foreach(_file \"\${_name}.service\" \"\${_name}-restore.service\")
    file(READ \"${PROJECT_SOURCE_DIR}/packaging/\${_file}\" _unit)
    string(REPLACE \"/usr/sbin/\${_name}\" \"\${_sbin}/\${_name}\" _unit \"\${_unit}\")
    string(REPLACE \"/etc/\${_name}/\${_name}.env\" \"\${_sysconf}/\${_name}/\${_name}.env\" _unit \"\${_unit}\")
    string(REPLACE \"/usr/share/doc/\${_name}/\" \"\${_doc}/\" _unit \"\${_unit}\")
    file(WRITE \"${PROJECT_BINARY_DIR}/packaging/\${_file}\" \"\${_unit}\")
    file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/\${_file}\" DESTINATION \"\${_units}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()

  # The env file holds the API key: root only, and an operator's edited copy
  # survives a reinstall (in the package, dpkg's conffile handling does this).
  if(EXISTS \"\$ENV{DESTDIR}\${_sysconf}/\${_name}/\${_name}.env\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}\${_sysconf}/\${_name}/\${_name}.env\")
  else()
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/\${_name}.env\" DESTINATION \"\${_sysconf}/\${_name}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
")

# The findings of lintian (Debian's package checker) that are deliberate.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${PROJECT_NAME})

# The Debian package (make package). CPack packages what the build made
# (make package builds the agent first) rather than building every target,
# tests included, before it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR ${PROJECT_NAME})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IP allow-list agent: a kernel IP set controlled over an HTTP API")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A small daemon that keeps one kernel IP set (hash:ip, IPv4) whose\n\
contents a web application controls through an HTTP API guarded by a\n\
shared key, and that resolves IPv4 addresses to MAC addresses from the\n\
kernel's ARP table. It changes the kernel by running ipset or, with\n\
SET_BACKEND=nft, keeps nftables sets changed in-process. Runs\n\
under systemd as an unprivileged dynamic user with CAP_NET_ADMIN only.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AGENT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps adds the shared libraries (libcurl, libxml2, ...); ipset is
# run, not linked, and ca-certificates holds the authorities that HTTPS sync
# to a public web application is checked against (libcurl only recommends
# it), so both are named here; nftables, whose nft the boot unit runs to
# restore the snapshot of SET_BACKEND=nft, too.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ipset, nftables, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Strips the binary and puts its debug information, named by build ID, into
# <name>-dbgsym; the fault reports' call stacks find it there.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/dbgsym-fixup.cmake)

file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "/etc/${PROJECT_NAME}/${PROJECT_NAME}.env\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")

include(CPack)
