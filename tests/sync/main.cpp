// Test main of the sync tests: before any thread exists, the process enters a
// private mount namespace with an empty tmpfs over the system's certificate
// directory, so that each test decides what the system trusts and the host's
// authorities (or their absence) never decide a test.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "fixtures.hpp"
#include "support/isolated_main.hpp"

namespace {
std::string unavailable = "not set up";

std::string enterPrivateSystemCas() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  // Nothing mounted here may reach the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  if (::mount("tmpfs", kSystemCaDir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=4m") != 0)
    return std::string("tmpfs over ") + kSystemCaDir + ": " + std::strerror(errno);
  return {};
}
}  // namespace

const std::string& privateSystemCasUnavailableReason() { return unavailable; }

int main(int argc, char** argv) {
  unavailable = enterPrivateSystemCas();
  return RunTestsUnlessCiLacks(argc, argv, unavailable, "the sync tests need a private mount namespace");
}
