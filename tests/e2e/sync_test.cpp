// The sync request of the real binary: one POST to WEB_HOST + /agent/sync
// with the key, half a second after start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/harness.hpp"
#include "support/netns.hpp"

namespace {

// A listening socket on the loopback that takes one request head.
class OneShotServer {
 public:
  OneShotServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~OneShotServer() { ::close(fd_); }
  int Port() const { return port_; }

  // Waits for a connection and its request head, answers 200, returns the head.
  std::optional<std::string> Take(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(conn);
    return head;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Sync, ArrivesHalfASecondAfterStart) {
  REQUIRE_PRIVATE_NETNS();
  OneShotServer webApp;
  const auto started = std::chrono::steady_clock::now();
  Agent agent(Env{{"WEB_HOST", "http://127.0.0.1:" + std::to_string(webApp.Port()) + "/app"}});
  auto head = webApp.Take(10s);
  const auto after = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(head.has_value()) << agent.Process().Stderr();
  EXPECT_GE(after, 450ms);
  EXPECT_EQ(head->rfind("POST /app/agent/sync HTTP/1.1\r\n", 0), 0u) << *head;
  EXPECT_NE(head->find("\r\nX-Api-Key: k\r\n"), std::string::npos) << *head;
  EXPECT_NE(head->find("\r\nContent-Length: 0\r\n"), std::string::npos) << *head;
  // A 200 is success: nothing is written about it.
  agent.Process().Drain(300ms);
  EXPECT_EQ(agent.Process().Stderr(), "");
  EXPECT_FALSE(webApp.Take(200ms).has_value()) << "a second sync request";
}

// One rule for a key that travels in a header: the key start-up accepts is
// the key the sync request carries, a tab inside included.
TEST(Sync, CarriesAKeyWithATabInside) {
  REQUIRE_PRIVATE_NETNS();
  OneShotServer webApp;
  Agent agent(Env{{"API_KEY", "k\tk"}, {"WEB_HOST", "http://127.0.0.1:" + std::to_string(webApp.Port())}});
  auto head = webApp.Take(10s);
  ASSERT_TRUE(head.has_value()) << agent.Process().Stderr();
  EXPECT_NE(head->find("\r\nX-Api-Key: k\tk\r\n"), std::string::npos) << *head;
  agent.Process().Drain(300ms);
  EXPECT_EQ(agent.Process().Stderr(), "");
}

// A key read from a file is the key the sync request carries, without the
// file's line end.
TEST(Sync, CarriesTheKeyOfAKeyFile) {
  REQUIRE_PRIVATE_NETNS();
  OneShotServer webApp;
  const std::string keyFile = "/tmp/agent-sync-key-" + std::to_string(::getpid());
  std::ofstream(keyFile) << "from-a-file\n";
  ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
  Agent agent(Env{{"API_KEY", Agent::kUnset},
                  {"API_KEY_FILE", keyFile},
                  {"WEB_HOST", "http://127.0.0.1:" + std::to_string(webApp.Port())}});
  auto head = webApp.Take(10s);
  std::remove(keyFile.c_str());
  ASSERT_TRUE(head.has_value()) << agent.Process().Stderr();
  EXPECT_NE(head->find("\r\nX-Api-Key: from-a-file\r\n"), std::string::npos) << *head;
}

TEST(Sync, NoWebHostOnlyWarns) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent;
  EXPECT_TRUE(agent.Process().WaitForStderr("WARN: WEB_HOST='' not sending sync request\n", 5s));
  agent.Process().Drain(200ms);
  EXPECT_EQ(agent.Process().Stderr(), "WARN: WEB_HOST='' not sending sync request\n");
}

}  // namespace
