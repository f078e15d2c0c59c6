// The connection's byte stream: the plain transport on a socket pair, and a
// server whose connections run over a transport the binary sets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/transport.hpp"
#include "metrics/metrics.hpp"
#include "support.hpp"
#include "support/socket_pair.hpp"
#include "support/table.hpp"

namespace {

using namespace enginetest;
using Clock = engine::Transport::Clock;

// Reads until the end of the stream (a read of 0), a few bytes at a time.
std::string readAll(engine::Transport& t) {
  std::string all;
  char small[3];
  for (;;) {
    auto n = t.ReadSome(small, Clock::now() + 5s);
    if (!n || *n == 0) return all;
    all.append(small, *n);
  }
}

TEST(PlainTransport, ReadsTheBytesTheServerTookFirstThenTheSocketToItsEnd) {
  SocketPair pair;
  auto t = engine::PlainTransport(pair.ours, "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(t->Open(Clock::now() + 5s));
  ASSERT_EQ(::send(pair.peer, "Host: a\r\n\r\n", 11, 0), 11);
  ::shutdown(pair.peer, SHUT_WR);
  EXPECT_EQ(readAll(*t), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
}

TEST(PlainTransport, AReadThatGetsNothingByTheDeadlineFailsWithETIMEDOUT) {
  SocketPair pair;
  auto t = engine::PlainTransport(pair.ours, {});
  char buffer[16];
  auto n = t->ReadSome(buffer, Clock::now() + 50ms);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Errno(), ETIMEDOUT);
  EXPECT_EQ(n.error().Text(), "read: Connection timed out");
}

// Until a trusted session holds it to its end, the socket is the server's
// loop's as much as the thread's that waits on it: a long wait (for a body,
// or for the next request) leaves it non-blocking, so that a read made by
// the loop next never waits.
TEST(PlainTransport, ALongWaitLeavesTheSocketNonBlocking) {
  SocketPair pair;
  ASSERT_EQ(::fcntl(pair.ours, F_SETFL, ::fcntl(pair.ours, F_GETFL) | O_NONBLOCK), 0);  // as accepted
  auto t = engine::PlainTransport(pair.ours, {});
  std::thread peer([&] {
    std::this_thread::sleep_for(100ms);
    (void)!::send(pair.peer, "GET", 3, 0);
  });
  char buffer[16];
  auto n = t->ReadSome(buffer, Clock::now() + 75s);
  peer.join();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string_view(buffer, *n), "GET");
  EXPECT_NE(::fcntl(pair.ours, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::recv(pair.ours, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(PlainTransport, WritesEveryPieceInOrderThenEndsSending) {
  SocketPair pair;
  auto t = engine::PlainTransport(pair.ours, {});
  // Larger than the socket's buffer, so the write waits and goes on.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body(4 << 20, 'x');
  std::string received;
  std::thread reader([&] { received = pair.PeerReadsAll(); });
  const std::string_view pieces[] = {head, "", body};
  auto sent = t->WriteAll(pieces, 5s);
  t->EndSending();
  reader.join();
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(received.size(), head.size() + body.size());
  EXPECT_TRUE(received == head + body);
}

struct WriteFailureCase {
  const char* name;
  bool peerGone;  // else the peer stays but never reads
  int err;
};
PRINT_TABLE_ROW_AS(WriteFailureCase, name)

class WriteFailureTest : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailureTest, KeepsTheErrno) {
  const WriteFailureCase& tc = GetParam();
  SocketPair pair;
  if (tc.peerGone) pair.ClosePeer();
  auto t = engine::PlainTransport(pair.ours, {});
  const std::string body(16 << 20, 'x');
  const std::string_view pieces[] = {body};
  auto sent = t->WriteAll(pieces, 100ms);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Errno(), tc.err) << sent.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Peers, WriteFailureTest,
                         ::testing::Values(WriteFailureCase{"Gone", true, EPIPE},
                                           WriteFailureCase{"NeverReads", false, ETIMEDOUT}),
                         [](const auto& p) { return std::string(p.param.name); });

// Plain TCP underneath, the opening as the test decides, and what the
// server asked of it on record.
struct Record {
  std::mutex mutex;
  int opened = 0;
  Clock::time_point deadline;
};

class Recorded final : public engine::Transport {
 public:
  // blocked: the loop's opening reports that it must wait on the socket, so
  // a thread opens the transport instead.
  Recorded(std::unique_ptr<engine::Transport> inner, Result<> opening, Record& record, bool blocked)
      : inner_(std::move(inner)), opening_(std::move(opening)), record_(record), blocked_(blocked) {}
  Result<> Open(Clock::time_point deadline) override {
    {
      std::lock_guard lock(record_.mutex);
      ++record_.opened;
      record_.deadline = deadline;
    }
    if (!opening_) return opening_;
    return inner_->Open(deadline);
  }
  Result<bool> OpenNow() override {
    {
      std::lock_guard lock(record_.mutex);
      ++record_.opened;
    }
    if (!opening_) return Failure(opening_.error());
    if (blocked_) return Failure(Error("opening: the peer does not take our part", EINPROGRESS));
    return inner_->OpenNow();
  }
  Result<std::size_t> ReadNow(std::span<char> out) override { return inner_->ReadNow(out); }
  Result<std::size_t> ReadSome(std::span<char> out, Clock::time_point deadline) override {
    return inner_->ReadSome(out, deadline);
  }
  Result<> WriteAll(std::span<const std::string_view> pieces, std::chrono::milliseconds stall) override {
    return inner_->WriteAll(pieces, stall);
  }
  void EndSending() override { inner_->EndSending(); }

 private:
  std::unique_ptr<engine::Transport> inner_;
  Result<> opening_;
  Record& record_;
  bool blocked_;
};

engine::TransportMaker recording(Record& record, Result<> opening = {}, bool blocked = false) {
  return [&record, opening, blocked](int fd, std::string_view received) {
    return std::make_unique<Recorded>(engine::PlainTransport(fd, received), opening, record, blocked);
  };
}

constexpr std::string_view kHi = "GET /hi HTTP/1.1\r\nHost: a\r\n\r\n";

// The event loop opens the transport without waiting; an opening it can't
// finish so (the socket won't take our part) ends on the connection's
// thread, against the head limit counted from the accept. Either way the
// opening happens once, however many requests follow.
class ServerTransportTest : public ::testing::TestWithParam<bool> {};

TEST_P(ServerTransportTest, CarriesEveryRequestOfAConnectionOpenedOnce) {
  const bool blocked = GetParam();
  engine::Limits limits;
  limits.head = 30s;
  engine::Engine e(limits);
  e.GET("/hi", [](engine::Context& c) { c.Data(200, "text/plain", "hi"); });
  CapturedFd out(STDOUT_FILENO);
  Record record;
  TestServer server(e, "127.0.0.1:0", recording(record, {}, blocked));
  const auto before = Clock::now();
  RawClient client(server.Port());
  for (int i = 0; i < 2; ++i) {
    client.Send(kHi);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hi");
  }
  const auto after = Clock::now();
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.opened, blocked ? 2 : 1);  // blocked: the loop's try, then the thread's
  if (blocked) {
    EXPECT_GE(record.deadline, before + limits.head);
    EXPECT_LE(record.deadline, after + limits.head);
  }
}

INSTANTIATE_TEST_SUITE_P(Openings, ServerTransportTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "OnAThread" : "InTheLoop"; });

struct OpenFailureCase {
  const char* name;
  Error error;
  const char* counted;  // the limit the closure counts against; "" for none
};
PRINT_TABLE_ROW_AS(OpenFailureCase, name)

class OpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(OpenFailureTest, EndsTheConnectionWithoutAReplyOrARecord) {
  const OpenFailureCase& tc = GetParam();
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  std::atomic<int> ran = 0;
  e.GET("/hi", [&ran](engine::Context& c) {
    ++ran;
    c.Data(200, "text/plain", "hi");
  });
  Record record;
  TestServer server(e, "127.0.0.1:0", recording(record, Failure(tc.error)));
  RawClient client(server.Port());
  client.Send(kHi);
  EXPECT_EQ(client.ReadToClose(), "");
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(out.Text(), "");
  metrics::Writer w;
  e.WriteMetrics(w);
  for (const char* limit : {"head_time", "idle_time", "body_time", "write_time"}) {
    const std::string sample = fmt::format("agent_http_connections_closed_total{{limit=\"{}\"}} {}", limit,
                                           std::string_view(limit) == tc.counted ? 1 : 0);
    EXPECT_NE(w.Text().find(sample), std::string::npos) << sample;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, OpenFailureTest,
    ::testing::Values(OpenFailureCase{"TooSlow", Error::FromErrno("handshake", ETIMEDOUT), "head_time"},
                      OpenFailureCase{"Refused", Error("handshake: wrong version number"), ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
