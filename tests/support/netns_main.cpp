// Test main for kernel-touching tests: enters a fresh network namespace
// before any thread exists, brings its loopback up, then runs the tests.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netns.hpp"
#include "support/isolated_main.hpp"

namespace {
std::string unavailable = "not set up";

std::string enterNetns() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    err = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) err = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(fd);
  return err;
}
}  // namespace

const std::string& netnsUnavailableReason() { return unavailable; }

int main(int argc, char** argv) {
  unavailable = enterNetns();
  return RunTestsUnlessCiLacks(argc, argv, unavailable, "kernel tests need a private network namespace");
}
