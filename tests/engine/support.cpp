/*
 * Gives the engine's tests both ends of a conversation: a server running on its own thread and a
 * client that talks to it over a bare socket. Received bytes collect in one buffer, from which
 * Read cuts a reply at a time, so what belongs to the next reply waits for the next call. A
 * reading call fixes one deadline at its start and polls for what is left of it. The terminal
 * class swaps the process's standard output for a pseudo-terminal and puts it back when destroyed.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <boost/beast/core/string.hpp>

namespace enginetest {

namespace {

// Never negative, because poll takes a negative time-out as no limit. Past the deadline the result
// is 0, and poll still reports bytes that are already there.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

std::string Response::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return {};
}

bool Response::Has(std::string_view name) const {
  for (const auto& field : fields) {
    if (boost::beast::iequals(field.first, name)) return true;
  }
  return false;
}

RawClient::RawClient(std::uint16_t port, const std::string& host) {
  // Of the two kinds of numeric address only IPv6 holds a colon; inet_pton looks up no names.
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::Send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // Without MSG_NOSIGNAL a send to a closed connection would raise SIGPIPE and end the whole
    // test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed: what it read is what counts
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  // The pause uses up the deadline too: after a 100 ms pause with 50 ms left, poll gets 0 and
  // finds only what has already arrived.
  if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, pause_.count() > 0 ? sizeof chunk : 16384, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<Response> RawClient::Read(bool toHead, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  Response r;
  // Keeps the CRLF of the last line, so that the loop below finds one after each field, and drops
  // the blank line. For "HTTP/1.1 200 OK" with no fields, end is 15: the head gets 17 bytes and
  // the buffer loses 19.
  r.head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  std::string_view head = r.head;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 " takes 9 characters, so the status code is at 9 to 11 and the line needs at least
  // 12.
  if (statusLine.size() < 12) return std::nullopt;
  r.status = std::stoi(std::string(statusLine.substr(9, 3)));
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    head.remove_prefix(lineEnd + 2);
  }
  if (toHead || bodyless(r.status)) return r;
  // With a length, exactly the body leaves the buffer and a reply behind it stays. Without one,
  // the body is what arrives until the close or the deadline.
  if (r.Has("Content-Length")) {
    std::size_t length = std::stoul(r.Field("Content-Length"));
    while (buffer_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  } else {
    while (fill(deadline)) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
  }
  return r;
}

bool RawClient::ClosedByServer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

std::optional<std::string> RawClient::ReadToClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Includes bytes that earlier reads left over; a reset counts as a close here, like an orderly
    // end.
    if (n <= 0) return std::exchange(buffer_, {});
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::Reset() {
  // Lingering for zero seconds is what makes close send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

TestServer::TestServer(engine::Engine& engine, const std::string& address, engine::TransportMaker transport) {
  auto server = engine.Listen(address);
  if (!server) throw std::runtime_error(server.error().Text());
  server_ = std::move(*server);
  // Set before the thread starts, so that no connection is served over another transport.
  if (transport) server_->SetTransport(std::move(transport));
  thread_ = std::thread([this] {
    auto served = server_->Serve();
    EXPECT_TRUE(served.has_value()) << served.error().Text();
  });
}

TestServer::~TestServer() {
  // Stop comes first because join waits for Serve to return.
  server_->Stop();
  thread_.join();
  server_.reset();  // waits for the connections' threads
}

std::optional<Response> Exchange(std::uint16_t port, std::string_view request, bool toHead) {
  RawClient client(port);
  client.Send(request);
  return client.Read(toHead);
}

PtyStdout::PtyStdout() {
  // Text buffered before the swap belongs to the old output, not to the terminal.
  std::fflush(nullptr);
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
  termios mode{};
  ::tcgetattr(slave_, &mode);
  ::cfmakeraw(&mode);  // no CR added before LF
  ::tcsetattr(slave_, TCSANOW, &mode);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(slave_, STDOUT_FILENO);
}

PtyStdout::~PtyStdout() {
  if (saved_ >= 0) {
    // Flushed while descriptor 1 is still the terminal, or text from the object's life would land
    // in the restored output.
    std::fflush(nullptr);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

std::string PtyStdout::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text_.find(needle) == std::string::npos) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
    char chunk[4096];
    ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n <= 0) break;
    text_.append(chunk, static_cast<std::size_t>(n));
  }
  return text_;
}

}  // namespace enginetest
