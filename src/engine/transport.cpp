#include "engine/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace engine {

namespace {

// Waits until the socket is readable or writable (events: POLLIN, POLLOUT)
// or the deadline passes; false only when the deadline passed.
bool waitFor(int fd, short events, Transport::Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Transport::Clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Transport::Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, timeout);
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;  // the next call reports any error
  }
}

// A trusted connection's session spends its life waiting for the next
// request. Waiting inside a blocking recv costs one system call a request
// where poll, then recv, costs two. Its receive time-out is this slice, and
// it waits there only while more than a slice (and the timer's lateness) is
// left before the deadline, so it never passes one: the last stretch goes
// through poll, to the millisecond.
constexpr std::chrono::seconds kSlice{1};
constexpr std::chrono::milliseconds kSliceLate{250};  // the timer wheel fires up to 1/8 late

// The socket is non-blocking, as accepted, while the server's event loop
// may read it; it turns blocking only in SessionBegins, when one thread
// holds it to its end. Every call but the session's waiting read says
// MSG_DONTWAIT all the same.
class Plain final : public Transport {
 public:
  Plain(int fd, std::string_view received) : fd_(fd), received_(received) {}

  [[nodiscard]] Result<> Open(Clock::time_point) override { return {}; }
  [[nodiscard]] Result<bool> OpenNow() override { return true; }

  void SessionBegins() override {
    if (session_) return;
    const timeval slice{.tv_sec = kSlice.count(), .tv_usec = 0};
    const int flags = ::fcntl(fd_, F_GETFL);
    session_ = flags >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0 &&
               ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }

  [[nodiscard]] Result<std::size_t> ReadSome(std::span<char> out, Clock::time_point deadline) override {
    for (;;) {
      if (session_ && taken_ >= received_.size() && !out.empty() &&
          deadline - Clock::now() > kSlice + kSliceLate) {
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // a slice ran out
        return Failure(ReadError(errno));
      }
      auto n = ReadNow(out);
      if (n || n.error().Errno() != EAGAIN) return n;
      if (!waitFor(fd_, POLLIN, deadline)) return Failure(Error::FromErrno("read", ETIMEDOUT));
    }
  }

  [[nodiscard]] Result<std::size_t> ReadNow(std::span<char> out) override {
    if (out.empty()) return 0;
    if (taken_ < received_.size()) {
      const std::size_t n = std::min(out.size(), received_.size() - taken_);
      std::memcpy(out.data(), received_.data() + taken_, n);
      taken_ += n;
      return n;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return Failure(ReadError(errno));
    }
  }

  [[nodiscard]] Result<> WriteAll(std::span<const std::string_view> pieces,
                                  std::chrono::milliseconds stall) override {
    // Beast's replies are a head and a body: two pieces, rarely more.
    constexpr std::size_t kMaxPieces = 8;
    std::array<iovec, kMaxPieces> parts{};
    std::size_t count = 0;
    for (std::string_view piece : pieces) {
      if (piece.empty()) continue;
      if (count == kMaxPieces) return Failure(Error("write: too many pieces", EINVAL));
      parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    std::size_t first = 0;
    while (first < count) {
      if (parts[first].iov_len == 0) {
        ++first;
        continue;
      }
      msghdr message{};
      message.msg_iov = &parts[first];
      message.msg_iovlen = count - first;
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (waitFor(fd_, POLLOUT, Clock::now() + stall)) continue;
          return Failure(Error::FromErrno("write", ETIMEDOUT));
        }
        return Failure(Error::FromErrno("write", errno));
      }
      auto written = static_cast<std::size_t>(n);
      for (std::size_t i = first; i < count && written > 0; ++i) {
        const std::size_t step = std::min(written, parts[i].iov_len);
        parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + step;
        parts[i].iov_len -= step;
        written -= step;
      }
    }
    return {};
  }

  void EndSending() override { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  std::string received_;
  std::size_t taken_ = 0;
  bool session_ = false;  // blocking, with the slice as its receive time-out
};

}  // namespace

Error ReadError(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) {
    static const Error nothingYet = Error::FromErrno("read", EAGAIN);
    return nothingYet;
  }
  return Error::FromErrno("read", err);
}

std::unique_ptr<Transport> PlainTransport(int fd, std::string_view received) {
  return std::make_unique<Plain>(fd, received);
}

}  // namespace engine
