# Install rules and the Debian package.
#
#   cmake --install <build> [--prefix P]   (default prefix /usr/local)
#     P/sbin/agent                          the daemon: it needs CAP_NET_ADMIN
#                                           and is started by systemd, not users
#     P/lib/systemd/system/agent.service    ExecStart and EnvironmentFile point
#                                           into P (rewritten at install time)
#     SYSCONF/agent/agent.env, mode 0600    /etc for P = /usr or /, else P/etc;
#                                           an existing file is never replaced
#     P/share/doc/agent/                    operations.md, README.md and
#                                           agent.env.example
#
#   cpack -G DEB (make package)             the same files with P = /usr, the
#                                           env file a conffile, Depends from
#                                           dpkg-shlibdeps plus ipset and
#                                           ca-certificates
include(GNUInstallDirs)

set(AGENT_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the install prefix")
set(AGENT_PACKAGE_MAINTAINER "Agent maintainers <agent-maintainers@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

install(TARGETS agent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/agent.env
        DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME agent.env.example)

# The unit and the env file depend on the prefix of this install run, which
# differs between `cmake --install --prefix` and CPack (/usr), so they are
# resolved when the install runs, not when the project is configured.
install(CODE "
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

  file(READ \"${PROJECT_SOURCE_DIR}/packaging/agent.service\" _unit)
  string(REPLACE \"/usr/sbin/agent\" \"\${_sbin}/agent\" _unit \"\${_unit}\")
  string(REPLACE \"/etc/agent/agent.env\" \"\${_sysconf}/agent/agent.env\" _unit \"\${_unit}\")
  string(REPLACE \"/usr/share/doc/agent/\" \"\${_doc}/\" _unit \"\${_unit}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/packaging/agent.service\" \"\${_unit}\")
  file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/agent.service\" DESTINATION \"\${_units}\"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  # The env file holds the API key: root only, and an operator's edited copy
  # survives a reinstall (in the package, dpkg's conffile handling does this).
  if(EXISTS \"\$ENV{DESTDIR}\${_sysconf}/agent/agent.env\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}\${_sysconf}/agent/agent.env\")
  else()
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/agent.env\" DESTINATION \"\${_sysconf}/agent\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
")

# The Debian package (make package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME agent)
set(CPACK_PACKAGE_VENDOR "agent")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IP allow-list agent: a kernel IP set controlled over an HTTP API")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A small daemon that keeps one kernel IP set (hash:ip, IPv4) whose\n\
contents a web application controls through an HTTP API guarded by a\n\
shared key, and that resolves IPv4 addresses to MAC addresses from the\n\
kernel's ARP table. It changes the kernel only by running ipset. Runs\n\
under systemd as an unprivileged dynamic user with CAP_NET_ADMIN only.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AGENT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps adds the shared libraries (libcurl, libxml2, ...); ipset is
# run, not linked, and ca-certificates holds the authorities that HTTPS sync
# to a public web application is checked against (libcurl only recommends
# it), so both are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ipset, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "/etc/agent/agent.env\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")

include(CPack)
