// Built into the agent of the ASan+UBSan test build only.
//
// The tests start the agent with a clean environment, so its sanitizer
// settings are built in: every report lands in ASAN_LOG_PATH.<pid>, which
// the test pass reads, and ends the process.
//
// The tests stop the agent with SIGTERM, which ends it at once, so
// LeakSanitizer's check at exit would never run. Here SIGTERM first runs
// that check, then ends the process by the signal as before: a leak makes it
// abort instead, and its exit status tells.
#include <sanitizer/lsan_interface.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#define AGENT_SANITIZER_OPTIONS "abort_on_error=1:log_path=" ASAN_LOG_PATH

extern "C" const char* __asan_default_options() { return AGENT_SANITIZER_OPTIONS ":detect_leaks=1"; }
extern "C" const char* __ubsan_default_options() {
  return AGENT_SANITIZER_OPTIONS ":print_stacktrace=1:halt_on_error=1";
}

namespace {

// LeakSanitizer cannot stop the other threads while a tracer such as strace
// holds them; a traced agent ends without the check.
bool traced() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("TracerPid:")) return std::stoi(line.substr(10)) != 0;
  }
  return false;
}

// The handler only wakes this thread: the check takes the allocator's locks,
// which the interrupted thread may hold.
int wakeFd = -1;

void onTerm(int) {
  const char byte = 0;
  [[maybe_unused]] auto n = ::write(wakeFd, &byte, 1);
}

void checkThenEnd(int readFd) {
  char byte;
  while (::read(readFd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (!traced()) __lsan_do_leak_check();
  std::signal(SIGTERM, SIG_DFL);
  ::kill(::getpid(), SIGTERM);
}

// Above 2: run before main, the pipe would otherwise take the number of a
// standard stream the agent was started without.
int aboveStandardStreams(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

[[maybe_unused]] const bool installed = [] {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = aboveStandardStreams(fds[0]);
  fds[1] = aboveStandardStreams(fds[1]);
  wakeFd = fds[1];
  std::thread(checkThenEnd, fds[0]).detach();
  struct sigaction action {};
  action.sa_handler = onTerm;
  ::sigemptyset(&action.sa_mask);
  return ::sigaction(SIGTERM, &action, nullptr) == 0;
}();

}  // namespace
