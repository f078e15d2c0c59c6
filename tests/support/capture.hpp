// Captures what the code under test writes to one of this process's
// descriptors (1 or 2), through a temporary file, for exact comparisons.
#pragma once

#include <string>

class CapturedFd {
 public:
  explicit CapturedFd(int fd);
  ~CapturedFd();  // restores the descriptor
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Everything written since the start or the last Take().
  std::string Take();

 private:
  int fd_;
  int saved_;
  int file_;
};
