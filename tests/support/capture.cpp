/*
 * Swaps a descriptor for a memory file and puts it back on destruction. What the process or its
 * children write there gathers in that file, which Text() reads, Take() empties and WaitFor()
 * polls. The text helpers at the end work on any string.
 */
#include "capture.hpp"

#include <cstdio>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

CapturedFd::CapturedFd(int fd) : fd_(fd) {
  std::fflush(nullptr);
  // The saved copy closes on exec, while the one dup2 makes stays open, so child processes write
  // into the capture as well.
  saved_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  file_ = ::memfd_create("captured", MFD_CLOEXEC);
  if (saved_ < 0 || file_ < 0 || ::dup2(file_, fd) < 0)
    throw std::runtime_error("capturing a descriptor failed");
}

CapturedFd::~CapturedFd() {
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  // The descriptor is already restored, so the text shows even when stderr was the one captured.
  if (::testing::Test::HasFailure()) {
    std::string text = Text();
    std::fprintf(stderr, "--- captured fd %d ---\n%s\n--- end ---\n", fd_, text.c_str());
  }
  ::close(file_);
}

// Reads with pread, since moving the shared offset would make the next write land in the wrong
// place.
std::string CapturedFd::Text() const {
  std::string out;
  char chunk[8192];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(file_, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

std::string CapturedFd::Take() {
  std::string out = Text();
  // The descriptor shares its offset with file_: both go back to the start.
  if (::ftruncate(file_, 0) != 0) throw std::runtime_error("ftruncate failed");
  ::lseek(file_, 0, SEEK_SET);
  return out;
}

// Looks before it checks the time, so even a zero timeout gets one look.
bool CapturedFd::WaitFor(std::string_view needle, int count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Count(Text(), needle) >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Matches don't overlap: "aa" occurs twice in "aaaa".
int Count(std::string_view text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Equal lines merge into one, and a last line without a newline counts too.
std::set<std::string> LinesStarting(std::string_view text, std::string_view prefix) {
  std::set<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.starts_with(prefix)) out.emplace(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}
