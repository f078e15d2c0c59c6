/*
 * Plays a raw TCP peer over loopback: one poll loop both reads and writes, so a large request
 * cannot deadlock against an agent that is already answering. The request goes out unparsed, and
 * the reply comes back as plain text for a separate scan to pick status codes from. Failing to
 * open or connect throws; later errors only end the writing or the loop.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace {
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

std::string RawExchange(int port, std::string_view bytes, std::chrono::milliseconds wait) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect failed");

  // One deadline covers the whole exchange, so a reply that trickles in cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string reply;
  std::size_t sent = 0;
  bool writing = true;
  if (bytes.empty()) {
    ::shutdown(s.fd, SHUT_WR);
    writing = false;
  }
  char buffer[65536];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // POLLOUT is asked for only while bytes remain; an idle writable socket would otherwise wake
    // poll at once and spin.
    pollfd p{s.fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        reply.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // closed, or reset: what arrived before counts
      }
    }
    if (writing && (p.revents & POLLOUT)) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // kill the test process. A send may be partial, so sent keeps the offset.
      ssize_t n = ::send(s.fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;  // the agent stopped reading
      if (sent == bytes.size()) {
        ::shutdown(s.fd, SHUT_WR);
        writing = false;
      }
    }
  }
  return reply;
}

std::vector<int> StatusCodes(std::string_view reply) {
  std::vector<int> codes;
  for (std::size_t at = reply.find("HTTP/"); at != std::string_view::npos; at = reply.find("HTTP/", at + 5)) {
    // Counts only at the start of the reply or of a line. For "HTTP/1.1 200", blank is 8 and the
    // code is characters 9 to 11, so 12 characters are just enough.
    if (at != 0 && reply.substr(at - 1, 1) != "\n") continue;
    std::size_t blank = reply.find(' ', at);
    if (blank == std::string_view::npos || blank + 4 > reply.size()) continue;
    std::string_view code = reply.substr(blank + 1, 3);
    if (std::isdigit(static_cast<unsigned char>(code[0])) &&
        std::isdigit(static_cast<unsigned char>(code[1])) &&
        std::isdigit(static_cast<unsigned char>(code[2])))
      codes.push_back(std::stoi(std::string(code)));
  }
  return codes;
}
