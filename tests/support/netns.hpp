// Private network namespace for tests that touch the kernel: they get their
// own IP sets, ARP table and loopback, and never see the host's.
#pragma once

#include <string>

// Empty when the process runs in a private namespace; otherwise why not.
const std::string& netnsUnavailableReason();

// Use at the start of a test that needs the kernel. Skips the test outside
// CI when no namespace could be made; in CI (CI=true) the main has failed
// the run already.
#define REQUIRE_PRIVATE_NETNS()                                                     \
  do {                                                                              \
    if (!netnsUnavailableReason().empty())                                          \
      GTEST_SKIP() << "no private network namespace: " << netnsUnavailableReason(); \
  } while (0)
