// TLS over one connection, the server side through the engine's transport
// interface and the peer an OpenSSL client on the other end of a socket
// pair: the handshake (fed first with the bytes the server already read),
// reading and writing, the close, the deadline, and the handshakes it
// refuses.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <optional>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "client.hpp"
#include "support/certs.hpp"
#include "support/socket_pair.hpp"
#include "support/table.hpp"
#include "tls/tls.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tlstest;
using Clock = engine::Transport::Clock;

// The server's end of a socket pair and an OpenSSL client on the other,
// whose steps the server never answers fail instead of hanging.
struct Ends : SocketPair {
  Ends() { LimitPeerWaits(std::chrono::seconds(5)); }
  int& server = ours;
  int& client = peer;
};

// The server's Open, run on a thread of its own.
std::future<Result<>> openAsync(tls::TlsTransport& transport, Clock::duration limit = 5s) {
  return std::async(std::launch::async, [&transport, limit] { return transport.Open(Clock::now() + limit); });
}

TEST(TlsTransport, CarriesBytesBothWaysAndClosesWithCloseNotify) {
  TestPki pki;
  Ends pair;
  const auto context = serverContext(pki);
  Client client(pair.client, pki);
  auto connected = std::async(std::launch::async, [&] { return client.Connect(); });

  // The waiting room has already read the ClientHello's first bytes.
  char first[7];
  ASSERT_EQ(::recv(pair.server, first, sizeof first, MSG_WAITALL), static_cast<ssize_t>(sizeof first));
  tls::TlsTransport server(context, pair.server, std::string_view(first, sizeof first));
  auto opened = server.Open(Clock::now() + 5s);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  ASSERT_TRUE(connected.get());

  client.Write("GET / HTTP/1.1\r\n\r\n");
  std::string request(64, '\0');
  auto got = server.ReadSome(request, Clock::now() + 5s);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(request.substr(0, *got), "GET / HTTP/1.1\r\n\r\n");

  // A reply larger than the socket's buffers and the transport's chunks
  // goes out whole while the client reads it.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body(3 << 20, 'x');
  auto reply = std::async(std::launch::async, [&] { return client.Read(head.size() + body.size()); });
  std::string_view pieces[] = {head, body};
  auto sent = server.WriteAll(pieces, 5s);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_EQ(reply.get(), head + body);

  server.EndSending();
  EXPECT_TRUE(client.SeesCloseNotify());

  client.Shutdown();
  std::array<char, 16> more{};
  auto ended = server.ReadSome(more, Clock::now() + 5s);
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  EXPECT_EQ(*ended, 0u);
}

// A finished handshake between a default client and the server.
class OpenedTlsTransport : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = openAsync(server);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(opened.get().has_value());
  }
  TestPki pki;
  Ends pair;
  const tls::ServerContext context = serverContext(pki);
  Client client{pair.client, pki};
  tls::TlsTransport server{context, pair.server, ""};
};

// A TCP end without close_notify ends the stream as well.
TEST_F(OpenedTlsTransport, ThePeerEndingTheSocketEndsTheStream) {
  ::shutdown(pair.client, SHUT_WR);
  std::array<char, 16> buffer{};
  auto ended = server.ReadSome(buffer, Clock::now() + 5s);
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  EXPECT_EQ(*ended, 0u);
}

TEST_F(OpenedTlsTransport, AReadWaitsNoLongerThanItsDeadline) {
  std::array<char, 16> buffer{};
  auto got = server.ReadSome(buffer, Clock::now() + 100ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Errno(), ETIMEDOUT);
}

TEST_F(OpenedTlsTransport, AWriteNobodyTakesEndsAfterTheStall) {
  const std::string body(8 << 20, 'x');  // more than the socket buffers hold
  std::string_view pieces[] = {body};
  auto sent = server.WriteAll(pieces, 200ms);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Errno(), ETIMEDOUT);
}

// A handshake the peer leaves unfinished ends at the deadline.
struct Stall {
  const char* name;
  bool sendClientHello;
};
PRINT_TABLE_ROW_AS(Stall, name)

class StalledHandshake : public ::testing::TestWithParam<Stall> {};

TEST_P(StalledHandshake, EndsAtTheDeadlineWithEtimedout) {
  TestPki pki;
  Ends pair;
  const auto context = serverContext(pki);
  if (GetParam().sendClientHello) {
    Client client(pair.client, pki);
    client.SendClientHelloOnly();
  }
  tls::TlsTransport server(context, pair.server, "");
  auto opened = server.Open(Clock::now() + 200ms);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Errno(), ETIMEDOUT) << opened.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Table, StalledHandshake,
                         ::testing::Values(Stall{"SilentPeer", false}, Stall{"ClientHelloThenSilence", true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TlsTransport, PlainHttpIsRefusedByTheHandshake) {
  TestPki pki;
  Ends pair;
  const auto context = serverContext(pki);
  const std::string request = "GET /allowed-ip/ HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(pair.client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  tls::TlsTransport server(context, pair.server, "");
  auto opened = server.Open(Clock::now() + 5s);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Errno(), EPROTO);
  EXPECT_EQ(opened.error().Text(), "TLS handshake: http request");
}

TEST(TlsTransport, APeerLeavingDuringTheHandshakeIsAReset) {
  TestPki pki;
  Ends pair;
  const auto context = serverContext(pki);
  ::shutdown(pair.client, SHUT_WR);
  tls::TlsTransport server(context, pair.server, "");
  auto opened = server.Open(Clock::now() + 5s);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Errno(), ECONNRESET);
}

// Handshakes with and without client certificates, and with protocol
// versions below the floor.
struct Peer {
  const char* name;
  bool clientCertificates;  // the server requires them
  enum Identity { None, Good, OtherCa, Expired } identity;
  int maxVersion;
  bool accepted;
};
PRINT_TABLE_ROW_AS(Peer, name)

class Handshake : public ::testing::TestWithParam<Peer> {};

TEST_P(Handshake, AcceptsOnlyTheAllowedPeers) {
  const auto& row = GetParam();
  TestPki pki;
  TestPki otherPki;
  Ends pair;
  const auto context = serverContext(pki, row.clientCertificates);
  ClientOptions options;
  options.maxVersion = row.maxVersion;
  if (row.identity == Peer::Good) options.identity = pki.Issue("client");
  if (row.identity == Peer::OtherCa) options.identity = otherPki.Issue("client");
  if (row.identity == Peer::Expired) options.identity = pki.Issue("client", Validity::Expired);
  Client client(pair.client, pki, options);
  tls::TlsTransport server(context, pair.server, "");
  auto opened = openAsync(server);
  const bool connected = client.Connect();
  auto result = opened.get();
  EXPECT_EQ(result.has_value(), row.accepted) << (result ? "" : result.error().Text());
  if (row.accepted) {
    ASSERT_TRUE(connected);
    // A request reaches the server only over an accepted handshake.
    client.Write("ping");
    std::array<char, 4> got{};
    auto n = server.ReadSome(got, Clock::now() + 5s);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(std::string_view(got.data(), *n), "ping");
  } else {
    EXPECT_EQ(result.error().Errno(), EPROTO);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Handshake,
    ::testing::Values(Peer{"Tls13", false, Peer::None, 0, true},
                      Peer{"Tls12", false, Peer::None, TLS1_2_VERSION, true},
                      Peer{"Tls11Refused", false, Peer::None, TLS1_1_VERSION, false},
                      Peer{"Tls10Refused", false, Peer::None, TLS1_VERSION, false},
                      Peer{"ClientCertificateGood", true, Peer::Good, 0, true},
                      Peer{"ClientCertificateGoodOverTls12", true, Peer::Good, TLS1_2_VERSION, true},
                      Peer{"ClientCertificateMissing", true, Peer::None, 0, false},
                      Peer{"ClientCertificateFromAnotherCa", true, Peer::OtherCa, 0, false},
                      Peer{"ClientCertificateExpired", true, Peer::Expired, 0, false},
                      Peer{"ClientCertificateUnaskedIsIgnored", false, Peer::OtherCa, 0, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TlsTransport, RenegotiationIsRefused) {
  TestPki pki;
  Ends pair;
  const auto context = serverContext(pki);
  Client client(pair.client, pki, {.identity = std::nullopt, .maxVersion = TLS1_2_VERSION});
  tls::TlsTransport server(context, pair.server, "");
  auto opened = openAsync(server);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(opened.get().has_value());
  // The server answers the client's renegotiation request while it waits
  // for a request; the client's handshake then fails.
  auto reading = std::async(std::launch::async, [&] {
    std::array<char, 16> buffer{};
    return server.ReadSome(buffer, Clock::now() + 2s);
  });
  ASSERT_EQ(SSL_renegotiate(client.Native()), 1);
  EXPECT_NE(SSL_do_handshake(client.Native()), 1);
  ERR_clear_error();
  ::shutdown(pair.client, SHUT_RDWR);
  (void)reading.get();
}

}  // namespace
