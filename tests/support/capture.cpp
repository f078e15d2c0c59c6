#include "capture.hpp"

#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

CapturedFd::CapturedFd(int fd) : fd_(fd) {
  char path[] = "/tmp/agent-capture-XXXXXX";
  file_ = ::mkostemp(path, O_CLOEXEC);
  if (file_ < 0) throw std::runtime_error("mkostemp failed");
  ::unlink(path);
  saved_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ::dup2(file_, fd);
}

CapturedFd::~CapturedFd() {
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::close(file_);
}

std::string CapturedFd::Take() {
  std::string out;
  char buf[65536];
  ::lseek(file_, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::ftruncate(file_, 0);
  ::lseek(file_, 0, SEEK_SET);
  return out;
}
