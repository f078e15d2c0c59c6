// The wire: requests the protocol forbids, persistent connections, bodies
// read on demand, concurrency between connections, peer addresses and the
// listening address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "engine/engine.hpp"
#include "support.hpp"
#include "support/ci.hpp"
#include "support/table.hpp"

namespace {

using namespace enginetest;

// Runs engines on local sockets, sends them hand-written request bytes and checks the status, the
// body, the Connection field and whether the server then closes. Tables drive the refusals, the
// persistence rules and the address families, while the body tests share a fixture with one route
// that reads the body and one that doesn't. Output is captured before the engine is built and
// released after it is gone, so the logs can be checked too. The last tests give the engine
// listening addresses and compare the exact error texts or fetch a page.
constexpr std::string_view kPipelined = "GET /ran HTTP/1.1\r\nHost: a\r\n\r\n";

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The request is a std::string because one row builds its text at run time.
struct RefusalCase {
  const char* name;
  std::string request;
  int status;
};
PRINT_TABLE_ROW_AS(RefusalCase, name)

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RefusesClosesAndRunsNothingBehind) {
  const RefusalCase& tc = GetParam();
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  // Atomic, because handlers run on the server's side while the test reads the count.
  std::atomic<int> ran = 0;
  auto count = [&ran](engine::Context& c) {
    ++ran;
    c.Data(200, "text/plain", "ran");
  };
  e.GET("/ran", count);
  e.POST("/ran", count);
  TestServer server(e);
  RawClient client(server.Port());
  // A valid request follows in the same write. If the server carried on after the refusal, or took
  // the wrong byte as the end of the bad request, this one could reach the handler and raise the
  // count.
  client.Send(tc.request + std::string(kPipelined));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, tc.status);
  EXPECT_EQ(r->Field("Connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(out.Text(), "");  // no chain ran, so no access log either
}

// Rows with both Content-Length and Transfer-Encoding get 400 in either order, even where the two
// agree: the body 0 CR LF CR LF is 5 bytes long and also a complete empty chunked body. An unknown
// coding before a final chunked gets 501, since the end of the body can still be found. With
// chunked missing, repeated or not last, the answer is 400. The last row's field value is 1048576
// + 10 bytes, so the head passes one mebibyte and gets 431.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalTest,
    ::testing::Values(
        RefusalCase{"MissingHost", "GET /ran HTTP/1.1\r\n\r\n", 400},
        RefusalCase{"TwoHosts", "GET /ran HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        RefusalCase{"HostWithABlank", "GET /ran HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        RefusalCase{"LengthThenChunked",
                    "POST /ran HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n0\r\n\r\n",
                    400},
        RefusalCase{"ChunkedThenLength",
                    "POST /ran HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
                    "5\r\n\r\n0\r\n\r\n",
                    400},
        RefusalCase{
            "UnknownCodingWithLength",
            "POST /ran HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
            400},
        RefusalCase{"UnknownCodingBeforeChunked",
                    "POST /ran HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                    501},
        RefusalCase{"ChunkedNotLast",
                    "POST /ran HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        RefusalCase{"OnlyAnUnknownCoding", "POST /ran HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                    400},
        RefusalCase{"ChunkedTwice",
                    "POST /ran HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
                    400},
        RefusalCase{"ChunkedInTwoFields",
                    "POST /ran HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n"
                    "0\r\n\r\n",
                    400},
        RefusalCase{"BadLength", "POST /ran HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400},
        RefusalCase{"TwoLengths",
                    "POST /ran HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                    400},
        RefusalCase{"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
        RefusalCase{"Http12", "GET /ran HTTP/1.2\r\nHost: a\r\n\r\n", 400},
        RefusalCase{"BadPercentEscape", "GET /ran%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        RefusalCase{"CutPercentEscape", "GET /ran%2 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        RefusalCase{"TargetNotAPath", "GET ran HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        RefusalCase{"BlankBeforeColon", "GET /ran HTTP/1.1\r\nHost : a\r\n\r\n", 400},
        RefusalCase{"UnknownExpectation", "GET /ran HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", 417},
        RefusalCase{"HeadOverOneMebibyte",
                    "GET /ran HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n",
                    431}),
    [](const auto& p) { return std::string(p.param.name); });

struct PersistenceCase {
  const char* name;
  const char* request;
  const char* connectionField;
  bool staysOpen;
};
PRINT_TABLE_ROW_AS(PersistenceCase, name)

class PersistenceTest : public ::testing::TestWithParam<PersistenceCase> {};

TEST_P(PersistenceTest, KeepsTheConnectionAsTheProtocolAllows) {
  const PersistenceCase& tc = GetParam();
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  e.GET("/x", [](engine::Context& c) { c.Data(200, "text/plain", "x"); });
  TestServer server(e);
  RawClient client(server.Port());
  client.Send(tc.request);
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
  EXPECT_EQ(r->Field("Connection"), tc.connectionField);
  // The header alone proves little, so a second request on the same connection shows that it is
  // still served.
  if (tc.staysOpen) {
    client.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    auto again = client.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "x");
  } else {
    EXPECT_TRUE(client.ClosedByServer());
  }
}

// HTTP/1.1 stays open without saying so unless the client asks to close. HTTP/1.0 closes unless
// the client asks for keep-alive, and then the reply must confirm it.
INSTANTIATE_TEST_SUITE_P(
    Versions, PersistenceTest,
    ::testing::Values(PersistenceCase{"Http11", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "", true},
                      PersistenceCase{"Http11Close",
                                      "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close",
                                      false},
                      PersistenceCase{"Http10", "GET /x HTTP/1.0\r\n\r\n", "close", false},
                      PersistenceCase{"Http10KeepAlive", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                                      "keep-alive", true},
                      // An h2c upgrade is not taken up: an ordinary HTTP/1.1 reply.
                      PersistenceCase{"H2cUpgradeIgnored",
                                      "GET /x HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                                      "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n",
                                      "", true}),
    [](const auto& p) { return std::string(p.param.name); });

// Routes that read the body, or leave it unread.
class BodyTest : public ::testing::Test {
 protected:
  BodyTest() {
    engine_.POST("/echo", [](engine::Context& c) {
      auto body = c.ReadBody();
      // The handler relies on Fail not returning: after an error the body holds no value for the
      // next line to use.
      if (!body) c.Fail(body.error());
      c.Data(200, "text/plain", *body);
    });
    engine_.POST("/ignore", [](engine::Context& c) { c.Data(200, "text/plain", "ignored"); });
  }

  // The captures come before the engine because members are built in this order and destroyed in
  // reverse.
  CapturedFd out_{STDOUT_FILENO};
  CapturedFd err_{STDERR_FILENO};
  engine::Engine engine_;
};

// The chunks are 5 bytes, with an extension to ignore, and 6 bytes, giving the 11 of "hello
// world". The second request checks that the trailer and its blank line were consumed too, since
// leftovers would be parsed as the start of that request.
TEST_F(BodyTest, ReadsAChunkedBodyToItsEnd) {
  TestServer server(engine_);
  RawClient client(server.Port());
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n "
      "world\r\n0\r\n"
      "Trailer: x\r\n\r\n");
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world");
  client.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok");
  r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(BodyTest, SendsContinueOnlyWhenTheHandlerReads) {
  TestServer server(engine_);
  {
    RawClient client(server.Port());
    // Only the head is sent. The body follows once the 100 has arrived, so a server that waited
    // for the body before answering would fail here.
    client.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto interim = client.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.Send("hello");
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
  {
    // Nobody reads: no 100, and the body the client holds back can't be
    // skipped, so the connection closes after the reply.
    RawClient client(server.Port());
    client.Send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Field("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

// Both requests go out in one write. The 5 unread bytes must be dropped exactly, or "hello" would
// run into the second request line.
TEST_F(BodyTest, DiscardsASmallUnreadBodyAndServesTheNextRequest) {
  TestServer server(engine_);
  RawClient client(server.Port());
  client.Send(
      "POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz");
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "ignored");
  EXPECT_EQ(first->Field("Connection"), "");
  auto second = client.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "xyz");
}

// Only 5 of the 1000000 declared bytes are ever sent, so the reply must not wait for the rest.
TEST_F(BodyTest, ClosesInsteadOfReadingALargeUnreadBody) {
  TestServer server(engine_);
  RawClient client(server.Port());
  // Within the body limit (a longer one reaches no handler) but past what is
  // worth reading just to drop it.
  client.Send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\nstart");
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_EQ(r->Field("Connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(BodyTest, ABodyCutShortIsAFaultNotABrokenConnection) {
  TestServer server(engine_);
  RawClient client(server.Port());
  client.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  // Closes just the sending side: the server sees the end after 3 of 10 bytes and can still send
  // its reply.
  client.ShutdownWrite();
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // These wait instead of comparing at once, because the client may have the reply before the logs
  // are written.
  EXPECT_TRUE(err_.WaitFor("\nunexpected EOF\n"));
  EXPECT_TRUE(err_.WaitFor("[Recovery] "));
  EXPECT_TRUE(out_.WaitFor("| 500 |"));
}

// The order matters: the fast request goes out only after the slow handler has reported that it is
// running, and the slow one is released only after the fast reply. Without the first wait, the
// fast request might be served before the slow one began and prove nothing.
TEST(Concurrency, ASlowHandlerDoesNotHoldUpOtherConnections) {
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto handlerStarted = started.get_future();
  e.GET("/slow", [&](engine::Context& c) {
    started.set_value();
    // The limit lets the handler finish even if a failed assertion leaves the test before the
    // release.
    released.wait_for(10s);
    c.Data(200, "text/plain", "slow");
  });
  e.GET("/fast", [](engine::Context& c) { c.Data(200, "text/plain", "fast"); });
  TestServer server(e);
  RawClient slow(server.Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(handlerStarted.wait_for(10s), std::future_status::ready);
  auto fast = Exchange(server.Port(), "GET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  release.set_value();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
}

struct PeerCase {
  const char* name;
  const char* listen;
  const char* connect;
  const char* expected;
};
PRINT_TABLE_ROW_AS(PeerCase, name)

// Whether the machine has an IPv6 loopback, asked of the kernel rather than
// of the engine under test.
bool ipv6LoopbackWorks() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

class PeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerTest, ClientAddressAndPeerHostComeFromTheConnection) {
  const PeerCase& tc = GetParam();
  // Only a machine without IPv6 skips the IPv6 row, and never in CI.
  if (std::string_view(tc.connect) == "::1" && !InCi() && !ipv6LoopbackWorks())
    GTEST_SKIP() << "this machine has no IPv6 loopback";
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  e.GET("/who", [](engine::Context& c) { c.Data(200, "text/plain", c.ClientIp() + "|" + c.PeerHost()); });
  TestServer server(e, tc.listen);
  RawClient client(server.Port(), tc.connect);
  ASSERT_TRUE(client.Connected());
  // Forwarding headers are never consulted, even with the option left on.
  client.Send("GET /who HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 10.9.8.7\r\nX-Real-IP: 10.9.8.6\r\n\r\n");
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::string(tc.expected) + "|" + tc.expected);
  EXPECT_TRUE(out.WaitFor(std::string(" ") + tc.expected + " |"));
}

INSTANTIATE_TEST_SUITE_P(Families, PeerTest,
                         ::testing::Values(PeerCase{"Ipv4", "127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
                                           PeerCase{"Ipv6", "[::1]:0", "::1", "::1"},
                                           // A dual-stack listener still reports IPv4 peers as IPv4.
                                           PeerCase{"Ipv4OnDualStack", ":0", "127.0.0.1", "127.0.0.1"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Listen, RefusesUnusableAddressesWithClearTexts) {
  // A port that is certainly taken.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // The bind used port 0, so the chosen port has to be read back. It arrives in network byte
  // order, hence ntohs below. The socket stays open until the end to keep the port taken.
  socklen_t length = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"::1:8096", "listen tcp: address ::1:8096: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"[::1:8096", "listen tcp: address [::1:8096: missing ']' in address"},
      {"[::1]8096", "listen tcp: address [::1]8096: missing port in address"},
      {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
      {busy, "listen tcp " + busy + ": bind: Address already in use"},
  };
  engine::Engine e;
  for (const Case& tc : cases) {
    auto server = e.Listen(tc.address);
    ASSERT_FALSE(server) << tc.address;
    EXPECT_EQ(server.error().Text(), tc.error);
  }
  // Run gives the same error back instead of serving.
  EXPECT_EQ(e.Run("::1:8096").Text(), "listen tcp: address ::1:8096: too many colons in address");
  ::close(taken);
}

TEST(Listen, AcceptsEmptyPartsAndNames) {
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  e.GET("/x", [](engine::Context& c) { c.Data(200, "text/plain", "x"); });
  for (const char* address : {"127.0.0.1:", ":0", "localhost:0"}) {
    TestServer server(e, address);
    // An empty port acts like 0. Port must give the number really bound, or the request below
    // would have nowhere to go.
    EXPECT_NE(server.Port(), 0) << address;
    auto r = Exchange(server.Port(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(r) << address;
    EXPECT_EQ(r->body, "x");
  }
}

}  // namespace
