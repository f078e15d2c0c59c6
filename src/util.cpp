/*
 * Low-level helpers that wrap system calls and turn their failures into values. Both output
 * streams go through WriteAll under one lock, and ignored errors reach it by way of loudIgnore, so
 * a report is never mixed with other text written that way. ReadAll and FromErrno keep the errno
 * inside the error for callers to decide by. The random names and the distinct count touch no
 * descriptor.
 */
#include "util.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <fmt/format.h>
#include <unistd.h>

Error Error::FromErrno(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)), err);
}

// The old descriptor is closed before the new one is stored, so fd must not be the one already
// held: it would be closed and then kept.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void WriteAll(int fd, std::string_view text) {
  static std::mutex output;
  std::lock_guard lock(output);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A stream another process made non-blocking: wait for room, as a
      // blocking one would.
      pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;  // nowhere left to report a failing output stream
  }
}

Result<std::string> ReadAll(int fd, std::string_view what) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    // An interrupted read matches none of the three tests and simply loops; text read before a
    // real failure is dropped.
    if (n < 0 && errno != EINTR) return Failure(Error::FromErrno(what, errno));
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
}

void HoldStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Going upwards matters: open() fills the lowest gap, so each number must be settled before
    // the next.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free number: this one, as the lower ones are open.
    int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) ::close(held);
  }
}

void loudIgnore(const Result<>& result) {
  if (result) return;
  WriteErr(fmt::format("\nIGNORED ERROR: {}\n", result.error().Text()));
}

void loudIgnoreFn(const std::function<Result<>()>& step) { loudIgnore(step()); }

LoudIgnoreOnExit::~LoudIgnoreOnExit() {
  try {
    loudIgnoreFn(step_);
  } catch (const std::exception& e) {
    // A destructor may run during unwinding: report, never throw.
    loudIgnore(Failure(e.what()));
  }
}

std::string RandStringBytes(std::size_t n) {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static std::mutex mutex;
  static std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);

  std::string out(n, '\0');
  // The draws change the shared generator, so they need the lock; pick and out belong to this
  // call.
  std::lock_guard lock(mutex);
  for (char& c : out) c = letters[pick(generator)];
  return out;
}

std::size_t CountDistinct(std::span<const std::string_view> items) {
  // A power of two, so that & (size - 1) wraps an index: 9 items need 18 slots and get 32.
  std::size_t size = 16;
  while (size < items.size() * 2) size <<= 1;  // at most half full: short probes
  std::vector<const std::string_view*> slots(size, nullptr);
  const std::hash<std::string_view> hash;
  std::size_t distinct = 0;
  for (const auto& item : items) {
    // Linear probing, wrapping at the end; it stops at an equal text or an empty slot, and the
    // half-empty table guarantees the latter.
    for (std::size_t i = hash(item) & (size - 1);; i = (i + 1) & (size - 1)) {
      if (slots[i] == nullptr) {
        slots[i] = &item;
        ++distinct;
        break;
      }
      if (*slots[i] == item) break;
    }
  }
  return distinct;
}
