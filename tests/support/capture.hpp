// Captures what the code under test writes to one of this process's
// descriptors (1 or 2), through a memory file, for exact comparisons.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

class CapturedFd {
 public:
  explicit CapturedFd(int fd);
  ~CapturedFd();  // restores the descriptor; shows the text when the test failed
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Everything written since the start or the last Take().
  std::string Text() const;
  // Text(), then starts afresh.
  std::string Take();
  // Waits until needle occurs `count` times in Text(); returns whether it did.
  bool WaitFor(std::string_view needle, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  int fd_;
  int saved_;
  int file_;
};

// Occurrences of needle in text.
int Count(std::string_view text, std::string_view needle);

// The lines of text that start with prefix, sorted (a metrics scrape's
// samples of one family, say).
std::set<std::string> LinesStarting(std::string_view text, std::string_view prefix);
