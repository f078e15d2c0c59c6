// The engine serving HTTPS through the TLS transport: requests on one kept
// connection, and handshakes that do not finish within the head limit,
// which the server closes and counts like a head that never came.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include "client.hpp"
#include "engine/engine.hpp"
#include "metrics/metrics.hpp"
#include "support/process.hpp"
#include "support/table.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tlstest;

// An engine with GET /hi serving HTTPS on a free loopback port.
struct TlsServer {
  TlsServer(const TestPki& pki, const engine::Limits& limits) : engine(limits) {
    engine.GET("/hi", [](engine::Context& c) { c.Data(200, "text/plain", "hi"); });
    auto listener = engine.Listen("127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().Text());
    server = std::move(*listener);
    server->SetTransport(tls::TransportMakerFor(serverContext(pki)));
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~TlsServer() {
    server->Stop();
    serving.join();
  }

  // A TCP connection to it; reads give up after 5 s.
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect");
    timeval five{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    return fd;
  }

  // The connections closed under a limit, as the server's metrics count them.
  int ClosedFor(const std::string& limit) const {
    metrics::Writer w;
    engine.WriteMetrics(w);
    std::istringstream in(w.Text());
    const std::string prefix = "agent_http_connections_closed_total{limit=\"" + limit + "\"} ";
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) return std::stoi(line.substr(prefix.size()));
    return 0;
  }

  engine::Engine engine;
  std::unique_ptr<engine::Server> server;
  std::thread serving;
};

engine::Limits smallHeadLimit() {
  engine::Limits limits;
  limits.head = 300ms;
  return limits;
}

// Whether the server ends the connection (after any bytes of its own) within
// the socket's 5 s read time-out.
bool closedByServer(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST(TlsServer, ServesRequestsOnAKeptConnection) {
  TestPki pki;
  TlsServer server(pki, engine::Limits{});
  const int fd = server.Connect();
  Client client(fd, pki);
  ASSERT_TRUE(client.Connect());
  for (int i = 0; i < 2; ++i) {
    client.Write("GET /hi HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string reply;
    while (!reply.ends_with("\r\n\r\nhi") && reply.size() < 4096) {
      const std::string more = client.Read(1);
      if (more.empty()) break;
      reply += more;
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nhi")) << reply;
  }
  client.Shutdown();
  EXPECT_TRUE(closedByServer(fd));
  ::close(fd);
}

struct Stall {
  const char* name;
  std::string sent;  // raw bytes, at once
  bool clientHello;  // or a client's first flight
};
PRINT_TABLE_ROW_AS(Stall, name)

class UnfinishedHandshake : public ::testing::TestWithParam<Stall> {};

TEST_P(UnfinishedHandshake, IsClosedAtTheHeadLimit) {
  TestPki pki;
  TlsServer server(pki, smallHeadLimit());
  const int fd = server.Connect();
  const std::string& sent = GetParam().sent;
  if (!sent.empty()) {
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  }
  if (GetParam().clientHello) {
    Client client(fd, pki);
    client.SendClientHelloOnly();
  }
  EXPECT_TRUE(closedByServer(fd));
  ::close(fd);
  EXPECT_EQ(server.ClosedFor("head_time"), 1);
}

// Handshakes in progress are the event loop's: however many stop half way,
// the server starts no thread for them, and a whole client gets through.
TEST(TlsServer, HalfFinishedHandshakesHoldNoThread) {
  TestPki pki;
  TlsServer server(pki, engine::Limits{});
  auto served = [&] {
    const int fd = server.Connect();
    Client client(fd, pki);
    bool ok = client.Connect();
    if (ok) {
      client.Write("GET /hi HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      std::string reply;
      for (std::string more; !(more = client.Read(1)).empty();) reply += more;
      ok = reply.starts_with("HTTP/1.1 200 OK\r\n");
    }
    ::close(fd);
    return ok;
  };
  ASSERT_TRUE(served());  // the server's own threads are all up
  const int before = ThreadsOfThisProcess();
  std::vector<int> stalled;
  std::vector<std::unique_ptr<Client>> hellos;
  for (int i = 0; i < 30; ++i) {
    stalled.push_back(server.Connect());
    hellos.push_back(std::make_unique<Client>(stalled.back(), pki));
    hellos.back()->SendClientHelloOnly();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(ThreadsOfThisProcess(), before);
  EXPECT_TRUE(served());
  for (int fd : stalled) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Table, UnfinishedHandshake,
                         ::testing::Values(Stall{"SilentPeer", "", false},
                                           Stall{"PartOfAClientHello", std::string("\x16\x03\x01\x02\x00", 5),
                                                 false},
                                           Stall{"ClientHelloThenSilence", "", true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
