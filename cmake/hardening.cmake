# The compiler's and linker's hardening, as Debian builds the network daemons
# it ships (dpkg-buildflags with hardening=+all). The agent parses input from
# the network and holds CAP_NET_ADMIN, so a memory fault must stop it rather
# than be steered: canaries on stack buffers, bounds-checked libc calls where
# the size is known, probes so that no frame jumps over the stack's guard
# page, CET markings for indirect branches and returns, and a relocation
# table that is resolved at start-up and then read-only. Format strings that
# are not literals are errors. Source paths are recorded relative to the
# project (as ./src/...), so neither the binary nor its -dbgsym file carries
# the directory it was built in.
#
# Every build without a sanitizer gets these, the release build (make build,
# make package) and the bench and stress builds that stand in for it; the
# sanitizer and fuzz builds keep their own instrumentation, which the
# fortified libc calls and the stack checks would only get in the way of.
# _FORTIFY_SOURCE works only in an optimised build, and a debugger wants the
# absolute source paths, so the Debug build of the tests has the rest.
#
# The packaging tests compile a small program with the same lists to show
# that the package check finds each protection missing.
set(AGENT_HARDENING_COMPILE_FLAGS
    -fstack-protector-strong -fstack-clash-protection -fcf-protection
    -Wformat -Werror=format-security -fPIE)
set(AGENT_HARDENING_FORTIFY_FLAGS -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
set(AGENT_HARDENING_LINK_FLAGS -pie -Wl,-z,relro -Wl,-z,now)

if(NOT (AGENT_SANITIZE OR AGENT_TSAN OR AGENT_FUZZ))
  add_compile_options(${AGENT_HARDENING_COMPILE_FLAGS}
                      "$<$<NOT:$<CONFIG:Debug>>:${AGENT_HARDENING_FORTIFY_FLAGS};-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>")
  add_link_options(${AGENT_HARDENING_LINK_FLAGS})
endif()
