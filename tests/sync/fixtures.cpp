#include "fixtures.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sync/sync.hpp"
#include "text/ascii.hpp"

namespace {

constexpr int kHoldLimitMs = 20000;
constexpr std::size_t kMaxHead = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away: nothing more to tell it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

UniqueFd loopbackListener(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(fd.Get(), 16) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  port = ntohs(address.sin_port);
  return fd;
}

const char* const kIsolatedVariables[] = {"HTTP_PROXY",    "http_proxy",  "HTTPS_PROXY", "https_proxy",
                                          "NO_PROXY",      "no_proxy",    "ALL_PROXY",   "all_proxy",
                                          "SSL_CERT_FILE", "SSL_CERT_DIR"};

}  // namespace

std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (ascii::IEquals(key, name)) return value;
  return std::nullopt;
}

std::vector<std::string> ReceivedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

Reply StatusReply(int status, std::string_view extraHeaders) {
  return Reply{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n" +
                   std::string(extraHeaders) + "\r\n",
               false};
}

TestHttpServer::TestHttpServer(Responder responder)
    : listener_(loopbackListener(port_)), stop_(::eventfd(0, EFD_CLOEXEC)), responder_(std::move(responder)) {
  if (stop_.Get() < 0) fail("eventfd");
  thread_ = std::thread([this] { run(); });
}

TestHttpServer::~TestHttpServer() {
  const std::uint64_t one = 1;
  if (::write(stop_.Get(), &one, sizeof one) != sizeof one) std::abort();  // the thread would never end
  thread_.join();
}

std::string TestHttpServer::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TestHttpServer::waitReadable(int fd, int timeoutMs) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && fds[1].revents == 0;
  }
}

void TestHttpServer::run() {
  while (waitReadable(listener_.Get(), -1)) {
    UniqueFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.Get() < 0) continue;
    ++connections_;
    serve(connection);
  }
}

std::optional<ReceivedRequest> TestHttpServer::readRequest(const UniqueFd& connection) {
  std::string data;
  std::size_t headEnd = std::string::npos;
  char buffer[4096];
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead || !waitReadable(connection.Get(), -1)) return std::nullopt;
    const ssize_t n = ::recv(connection.Get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }

  ReceivedRequest request;
  request.received = std::chrono::steady_clock::now();
  std::string_view head = std::string_view(data).substr(0, headEnd + 2);
  const std::size_t firstEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, firstEnd);
  head.remove_prefix(firstEnd + 2);
  const std::size_t space1 = requestLine.find(' ');
  const std::size_t space2 = requestLine.rfind(' ');
  if (space1 == std::string_view::npos || space2 == space1) return std::nullopt;
  request.method = requestLine.substr(0, space1);
  request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
  request.version = requestLine.substr(space2 + 1);
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(ascii::TrimBlanks(line.substr(colon + 1))));
  }

  request.body = data.substr(headEnd + 4);
  const std::size_t length =
      std::strtoul(request.Header("Content-Length").value_or("0").c_str(), nullptr, 10);
  while (request.body.size() < length && waitReadable(connection.Get(), 5000)) {
    const ssize_t n = ::recv(connection.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

void TestHttpServer::serve(const UniqueFd& connection) {
  auto request = readRequest(connection);
  if (!request) return;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
  }
  const Reply reply = responder_(*request);
  writeFully(connection.Get(), reply.bytes);
  if (!reply.holdOpen) return;
  // Keep the body unfinished; a client that reads only the head goes away.
  char buffer[4096];
  while (waitReadable(connection.Get(), kHoldLimitMs)) {
    const ssize_t n = ::recv(connection.Get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ++clientClosedWhileHeld_;
      return;
    }
  }
}

std::string ReplaceAll(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [from, to] : values)
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

std::uint16_t ClosedPort() {
  std::uint16_t port = 0;
  { const UniqueFd listener = loopbackListener(port); }
  return port;
}

void SyncTest::SetUp() {
  for (const char* name : kIsolatedVariables) {
    const char* value = std::getenv(name);
    savedEnv_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    ::unsetenv(name);
  }
}

void SyncTest::TearDown() {
  for (const auto& [name, value] : savedEnv_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void SyncTest::SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

SyncTest::Outcome SyncTest::Sync(const std::string& webHost, const std::string& key) {
  const CapturedFd capture(2);
  auto settled = requestWebAppSync(SyncSettings{webHost, key});
  Result<> result = settled ? Result<>{} : Result<>(Failure(settled.error()));
  return Outcome{std::move(result), capture.Text()};
}
