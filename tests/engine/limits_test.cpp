// The server's limits, at small injected values: time limits on heads,
// bodies, writes and idle connections; the caps on open and untrusted
// connections; the body limit; and the defaults under a descriptor limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "support.hpp"
#include "support/ci.hpp"
#include "support/process.hpp"
#include "support/table.hpp"

namespace {

using namespace enginetest;

// A layer standing in for the key check: "X-Trust: yes" passes, "X-Trust: no"
// is refused with 401.
void trustLayer(engine::Context& c) {
  if (c.Header("X-Trust") == "no") return c.AbortWithStatus(401);
  if (c.Header("X-Trust") == "yes") c.MarkTrusted();
  c.Next();
}

engine::Limits smallLimits() {
  engine::Limits limits;
  limits.head = 300ms;
  limits.idle = 300ms;
  limits.bodyRead = 300ms;
  limits.write = 300ms;
  limits.body = 1000;
  limits.connections = 4;
  limits.untrusted = 2;
  limits.silent = 0ms;  // silent at once: the cap rows show the order of closing alone
  return limits;
}

// The small limits with time limits no slow start reaches, for rows where
// a closure for time is not the point.
engine::Limits smallCapsOnly() {
  auto limits = smallLimits();
  limits.head = limits.idle = limits.bodyRead = limits.write = 30s;
  return limits;
}

// An engine with the small limits: GET /hi answers "hi"; POST /body reads the
// body (a failed read is a fault) and counts the runs that got it whole;
// DELETE /item reads no body and counts its runs there too.
struct LimitedServer {
  explicit LimitedServer(const engine::Limits& limits = smallLimits()) : e(limits) {
    e.Use(trustLayer);
    e.GET("/hi", [](engine::Context& c) { c.Data(200, "text/plain", "hi"); });
    e.POST("/body", [this](engine::Context& c) {
      auto body = c.ReadBody();
      if (!body) c.Fail(body.error());
      ++ran;
      c.Data(200, "text/plain", std::to_string(body->size()));
    });
    e.DELETE("/item", [this](engine::Context& c) {
      ++ran;
      c.Data(200, "text/plain", "gone");
    });
    server = std::make_unique<TestServer>(e);
  }
  std::uint16_t Port() const { return server->Port(); }

  engine::Engine e;
  std::atomic<int> ran = 0;
  std::unique_ptr<TestServer> server;
};

constexpr std::string_view kHi = "GET /hi HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr std::string_view kTrustedHi = "GET /hi HTTP/1.1\r\nHost: a\r\nX-Trust: yes\r\n\r\n";

// The connections the server closed, by limit, as its metrics show them;
// limits that closed none are left out.
using Closures = std::map<std::string, int>;
Closures closures(const engine::Engine& e) {
  metrics::Writer w;
  e.WriteMetrics(w);
  Closures out;
  std::istringstream in(w.Text());
  const std::string prefix = "agent_http_connections_closed_total{limit=\"";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) continue;
    const auto close = line.find('"', prefix.size());
    const int n = std::stoi(line.substr(close + 3));
    if (n != 0) out[line.substr(prefix.size(), close - prefix.size())] = n;
  }
  return out;
}

bool answered(RawClient& client, std::string_view request = kHi) {
  client.Send(request);
  auto r = client.Read();
  return r && r->status == 200;
}

// --- Time limits ---------------------------------------------------------

struct TimeCase {
  const char* name;
  std::string sent;   // at once, after connecting
  bool trickle;       // then one more head byte every 50 ms until closed
  int replies;        // complete replies before the close
  bool logged;        // whether the access log holds a record
  const char* limit;  // the limit the server counts the close under
};
PRINT_TABLE_ROW_AS(TimeCase, name)

class TimeLimitTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeLimitTest, ClosesSendingNothingNotBegun) {
  const TimeCase& tc = GetParam();
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  LimitedServer s;
  RawClient client(s.Port());
  client.Send(tc.sent);
  std::atomic<bool> done = false;
  std::thread trickler([&] {
    for (int i = 0; tc.trickle && !done && i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      client.Send("a");
    }
  });
  auto rest = client.ReadToClose();
  done = true;
  trickler.join();
  ASSERT_TRUE(rest) << "the server kept the connection";
  int replies = 0;
  for (std::size_t at = rest->find("HTTP/1.1 "); at != std::string::npos;
       at = rest->find("HTTP/1.1 ", at + 1))
    ++replies;
  EXPECT_EQ(replies, tc.replies) << *rest;
  EXPECT_EQ(s.ran, 0);
  EXPECT_EQ(!out.Text().empty(), tc.logged) << out.Text();
  EXPECT_EQ(closures(s.e), (Closures{{tc.limit, 1}}));
}

INSTANTIATE_TEST_SUITE_P(
    Connections, TimeLimitTest,
    ::testing::Values(
        TimeCase{"SilentPeer", "", false, 0, false, "head_time"},
        TimeCase{"HalfAHead", "GET /hi HTTP/1.1\r\nHost: a\r\n", false, 0, false, "head_time"},
        TimeCase{"TricklingHead", "GET /hi HTTP/1.1\r\nHost: a\r\nX-Pad: ", true, 0, false, "head_time"},
        TimeCase{"IdleAfterAReply", std::string(kHi), false, 1, true, "idle_time"},
        TimeCase{"StalledBody", "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", false, 0,
                 true, "body_time"},
        TimeCase{"StalledChunkedBody",
                 "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, 0,
                 true, "body_time"}),
    [](const auto& row) { return std::string(row.param.name); });

// A kept-alive connection has the idle time, not the head time, for its next
// request, so a pooled connection idle for longer than the head limit is
// still served.
TEST(TimeLimits, IdleTimeIsNotHeadTime) {
  auto limits = smallCapsOnly();
  limits.head = 1s;
  LimitedServer s(limits);
  RawClient client(s.Port());
  ASSERT_TRUE(answered(client));
  std::this_thread::sleep_for(1500ms);  // idle past the head limit
  EXPECT_TRUE(answered(client));
}

// A long limit is waited out mostly inside a blocking read, a second at a
// time, and its last stretch by the millisecond: a trusted connection left
// idle, or stalled in its body, closes at the limit, not a second after.
TEST(TimeLimits, ALongLimitEndsOnTime) {
  auto limits = smallCapsOnly();
  limits.idle = limits.bodyRead = 2300ms;
  const struct {
    const char* name;
    std::string then;  // sent after a trusted request is answered
    const char* limit;
  } cases[] = {
      {"idle", "", "idle_time"},
      {"stalled body", "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", "body_time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFd out(STDOUT_FILENO);
    LimitedServer s(limits);
    RawClient client(s.Port());
    ASSERT_TRUE(answered(client, kTrustedHi));
    const auto from = std::chrono::steady_clock::now();
    client.Send(c.then);
    ASSERT_TRUE(client.ReadToClose(5s)) << "the server kept the connection";
    const auto waited = std::chrono::steady_clock::now() - from;
    EXPECT_GE(waited, 2200ms);
    EXPECT_LT(waited, 2900ms) << "a slice past the limit";
    EXPECT_EQ(closures(s.e), (Closures{{c.limit, 1}}));
  }
}

// The body-read and write limits bound each step, not the whole: a body that
// comes in pieces, and a large reply read slowly, both take far longer than
// the limit and go through whole.
TEST(TimeLimits, ABodyThatKeepsComingIsReadWhole) {
  auto limits = smallCapsOnly();
  limits.bodyRead = 1s;
  const struct {
    const char* name;
    std::string head;
    std::function<std::string(int)> piece;  // the i-th of 20, each 10 bytes of body
    std::string end;
  } cases[] = {
      {"declared length", "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 200\r\n\r\n",
       [](int) { return std::string(10, 'a'); }, ""},
      {"chunked", "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       [](int) { return "a\r\n" + std::string(10, 'b') + "\r\n"; }, "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFd out(STDOUT_FILENO);
    LimitedServer s(limits);
    RawClient client(s.Port());
    client.Send(c.head);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(100ms);  // 2 s in all, a tenth of the limit at a time
      client.Send(c.piece(i));
    }
    client.Send(c.end);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "200");
    EXPECT_EQ(closures(s.e), Closures{});
  }
}

TEST(TimeLimits, ASlowSteadyReaderGetsTheWholeReply) {
  CapturedFd out(STDOUT_FILENO);
  auto limits = smallCapsOnly();
  limits.write = 1s;
  engine::Engine e(limits);
  // Far more than the socket buffers on both sides hold.
  constexpr std::size_t size = 32 << 20;
  e.GET("/big", [](engine::Context& c) { c.Data(200, "text/plain", std::string(size, 'x')); });
  TestServer server(e);
  RawClient client(server.Port());
  client.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  client.ReadSlowly(5ms);  // 64 KiB each time: seconds in all
  const auto started = std::chrono::steady_clock::now();
  auto r = client.Read(false, 120s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), size);
  EXPECT_GT(took, 2 * limits.write) << "read too fast to show anything";
  EXPECT_EQ(closures(e), Closures{});
}

// A reader that stops reading: the write gives up, the error is noted with
// the request, and the connection closes.
TEST(TimeLimits, StalledReaderEndsTheWrite) {
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e(smallLimits());
  std::promise<std::string> noted;
  auto notedText = noted.get_future();
  e.Use([&noted](engine::Context& c) {
    c.Next();
    std::string text;
    for (const auto& error : c.Errors()) text += error.Text();
    noted.set_value(text);
  });
  e.GET("/big", [](engine::Context& c) { c.Data(200, "text/plain", std::string(64 << 20, 'x')); });
  TestServer server(e);
  RawClient client(server.Port());
  client.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(notedText.wait_for(20s), std::future_status::ready) << "the write never gave up";
  const std::string text = notedText.get();
  EXPECT_NE(text.find("write tcp"), std::string::npos) << text;
  EXPECT_NE(text.find("Connection timed out"), std::string::npos) << text;
  EXPECT_TRUE(client.ClosedByServer(10s));
  EXPECT_EQ(closures(e), (Closures{{"write_time", 1}}));
}

// --- Connection caps -----------------------------------------------------

// How each of the first connections of a row behaves.
enum class Peer { Trusted, Spoke, Silent };

struct CapCase {
  const char* name;
  std::vector<Peer> first;   // opened first, in order
  int silent;                // then this many connections that send nothing
  std::vector<bool> served;  // whether each of the first ones is still served
  bool freshServed;          // whether a fresh connection after them all is served
  Closures closed;           // by limit
};
PRINT_TABLE_ROW_AS(CapCase, name)

class CapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(CapTest, AnUntrustedOneMakesRoom) {
  const CapCase& tc = GetParam();
  LimitedServer s(smallCapsOnly());  // only the caps close connections here
  std::vector<std::unique_ptr<RawClient>> first;
  for (Peer peer : tc.first) {
    first.push_back(std::make_unique<RawClient>(s.Port()));
    if (peer != Peer::Silent) {
      ASSERT_TRUE(answered(*first.back(), peer == Peer::Trusted ? kTrustedHi : kHi));
    }
  }
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < tc.silent; ++i) silent.push_back(std::make_unique<RawClient>(s.Port()));
  RawClient fresh(s.Port());
  EXPECT_EQ(answered(fresh), tc.freshServed);
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (tc.served[i]) {
      EXPECT_TRUE(answered(*first[i])) << "connection " << i;
    } else {
      EXPECT_TRUE(first[i]->ClosedByServer()) << "connection " << i;
    }
  }
  EXPECT_EQ(closures(s.e), tc.closed);
}

constexpr Peer T = Peer::Trusted;
constexpr Peer S = Peer::Spoke;
constexpr Peer Q = Peer::Silent;

INSTANTIATE_TEST_SUITE_P(
    Caps, CapTest,
    ::testing::Values(
        // untrusted cap 2: each arrival past it closes the oldest silent one
        CapCase{"SilentOldestFirst", {Q, Q}, 1, {false, false}, true, {{"untrusted_cap", 2}}},
        CapCase{"BelowTheCapNoneClosed", {Q}, 0, {true}, true, {}},
        CapCase{"TrustedNeverClosed", {T, Q}, 3, {true, false}, true, {{"untrusted_cap", 3}}},
        CapCase{"SpokenOutlivesSilent", {S}, 3, {true}, true, {{"untrusted_cap", 3}}},
        // none silent: the oldest untrusted one goes
        CapCase{"OldestSpokenWhenNoneSilent", {S, S}, 0, {false, true}, true, {{"untrusted_cap", 1}}},
        // overall cap 4: full of trusted connections, a new one is refused
        CapCase{"FullOfTrusted", {T, T, T, T}, 0, {true, true, true, true}, false, {{"connection_cap", 1}}},
        CapCase{
            "TrustedFillTheRestOfTheRoom", {T, T, T}, 2, {true, true, true}, true, {{"untrusted_cap", 2}}}),
    [](const auto& row) { return std::string(row.param.name); });

// A flood of silent connections never keeps a new one from its turn: each
// arrival past the untrusted cap (2) closes the oldest silent one, and no
// time limit helps.
TEST(Caps, FloodLeavesTheDoorOpen) {
  LimitedServer s(smallCapsOnly());
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 50; ++i) flood.push_back(std::make_unique<RawClient>(s.Port()));
  RawClient fresh(s.Port());
  EXPECT_TRUE(answered(fresh, kTrustedHi));
  // The fresh one made room by closing the 49th; the last is still served.
  for (std::size_t i = 0; i < 49; ++i) EXPECT_TRUE(flood[i]->ClosedByServer()) << i;
  EXPECT_TRUE(answered(*flood[49]));
  EXPECT_EQ(closures(s.e), (Closures{{"untrusted_cap", 49}}));
}

// A connection that has sent nothing yet counts as silent at the cap only
// once limits.silent has passed: under a flood of arrivals a key holder's
// request may come after the next arrival, and is still answered.
struct GraceCase {
  const char* name;
  bool pastGrace;     // whether the quiet connection waits past it before the next arrival
  bool spokenServed;  // whether the older connection, which has spoken, is still served
  bool quietServed;   // whether the quiet one, speaking after that arrival, is served
};
PRINT_TABLE_ROW_AS(GraceCase, name)

class SilentGraceTest : public ::testing::TestWithParam<GraceCase> {};

TEST_P(SilentGraceTest, AQuietNewcomerIsNotSilentYet) {
  const GraceCase& tc = GetParam();
  auto limits = smallCapsOnly();  // untrusted cap 2
  limits.silent = 1s;
  LimitedServer s(limits);
  RawClient spoken(s.Port());
  ASSERT_TRUE(answered(spoken));
  RawClient quiet(s.Port());
  if (tc.pastGrace) std::this_thread::sleep_for(1200ms);
  RawClient fresh(s.Port());
  EXPECT_TRUE(answered(fresh));
  if (tc.quietServed) {
    EXPECT_TRUE(answered(quiet));
  } else {
    EXPECT_TRUE(quiet.ClosedByServer());
  }
  if (tc.spokenServed) {
    EXPECT_TRUE(answered(spoken));
  } else {
    EXPECT_TRUE(spoken.ClosedByServer());
  }
  EXPECT_EQ(closures(s.e), (Closures{{"untrusted_cap", 1}}));
}

INSTANTIATE_TEST_SUITE_P(Caps, SilentGraceTest,
                         ::testing::Values(GraceCase{"YoungQuietOneKeptOldestGoes", false, false, true},
                                           GraceCase{"SilentPastTheGraceGoes", true, true, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// Connections being read (spoken, not yet past the key check) have a cap of
// their own: past it the oldest of them goes, trusted ones don't count.
TEST(Caps, SpeakingCapClosesTheOldestSpoken) {
  auto limits = smallCapsOnly();
  limits.connections = 8;
  limits.untrusted = 4;
  limits.speaking = 2;
  LimitedServer s(limits);
  RawClient trusted(s.Port());
  ASSERT_TRUE(answered(trusted, kTrustedHi));
  std::vector<std::unique_ptr<RawClient>> spoken;
  for (int i = 0; i < 3; ++i) {
    spoken.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(answered(*spoken.back())) << i;
  }
  EXPECT_TRUE(spoken[0]->ClosedByServer());
  EXPECT_TRUE(answered(*spoken[1]));
  EXPECT_TRUE(answered(*spoken[2]));
  EXPECT_TRUE(answered(trusted));
  EXPECT_EQ(closures(s.e), (Closures{{"untrusted_cap", 1}}));
}

// A request begun outlives every connection that has sent nothing, however
// young: past the untrusted cap, a burst of silent arrivals closes the
// silent ones in turn, never the older connection that is in the middle of
// asking (a head in part) or of being answered (a whole request on a worker).
struct BegunCase {
  const char* name;
  std::string begin;   // sent before the burst
  std::string finish;  // sent after it
  bool held;           // the handler waits until the burst is over
};
PRINT_TABLE_ROW_AS(BegunCase, name)

class RequestBegunTest : public ::testing::TestWithParam<BegunCase> {};

TEST_P(RequestBegunTest, OutlivesABurstOfSilentOnes) {
  const BegunCase& tc = GetParam();
  auto limits = smallCapsOnly();  // untrusted cap 2
  limits.silent = 30s;            // every one of the burst is within it
  engine::Engine e(limits);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  e.GET("/hi", [&](engine::Context& c) {
    if (tc.held) {
      started.set_value();
      released.wait();
    }
    c.Data(200, "text/plain", "hi");
  });
  TestServer server(e);
  RawClient asking(server.Port());
  asking.Send(tc.begin);
  if (tc.held) {
    started.get_future().wait();
  } else {
    std::this_thread::sleep_for(200ms);  // read by the server: no bytes wait in its socket
  }
  constexpr int kBurst = 20;
  std::vector<std::unique_ptr<RawClient>> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(std::make_unique<RawClient>(server.Port()));
  RawClient last(server.Port());  // closes the last of the burst
  for (auto& silent : burst) EXPECT_TRUE(silent->ClosedByServer());
  if (tc.held) release.set_value();
  if (!tc.finish.empty()) asking.Send(tc.finish);
  auto r = asking.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(closures(e), (Closures{{"untrusted_cap", kBurst}}));
}

INSTANTIATE_TEST_SUITE_P(Caps, RequestBegunTest,
                         ::testing::Values(BegunCase{"AnUnfinishedHead", "GET /hi HTTP/1.1\r\nHost: a\r\n",
                                                     "\r\n", false},
                                           BegunCase{"ARequestBeingServed", std::string(kHi), "", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// The plain transport, but its opening takes a while for a peer whose first
// byte is 'S': the loop's costliest step, as a TLS handshake's first one is.
class SlowOpening final : public engine::Transport {
 public:
  SlowOpening(int fd, std::string_view received) : fd_(fd), inner_(engine::PlainTransport(fd, received)) {}
  Result<> Open(Clock::time_point deadline) override { return inner_->Open(deadline); }
  Result<bool> OpenNow() override {
    char first = 0;
    if (::recv(fd_, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && first == 'S')
      std::this_thread::sleep_for(150ms);
    return inner_->OpenNow();
  }
  Result<std::size_t> ReadSome(std::span<char> out, Clock::time_point deadline) override {
    return inner_->ReadSome(out, deadline);
  }
  Result<std::size_t> ReadNow(std::span<char> out) override { return inner_->ReadNow(out); }
  Result<> WriteAll(std::span<const std::string_view> pieces, std::chrono::milliseconds stall) override {
    return inner_->WriteAll(pieces, stall);
  }
  void EndSending() override { inner_->EndSending(); }

 private:
  int fd_;
  std::unique_ptr<engine::Transport> inner_;
};

// Under a flood of TLS handshakes the loop cannot start every one as fast as
// they come. A head (or handshake) under way outlives the connections whose
// first bytes still wait for the loop: a newcomer at the untrusted cap closes
// one of those, not the older connection that has begun, which is answered
// once its peer goes on.
TEST(Caps, ARequestBegunOutlivesFirstBytesTheLoopHasNotRead) {
  auto limits = smallCapsOnly();
  limits.connections = 8;
  limits.untrusted = 3;
  limits.silent = 30s;  // none of them is silent for long enough
  engine::Engine e(limits);
  e.GET("/hi", [](engine::Context& c) { c.Data(200, "text/plain", "hi"); });
  TestServer server(e, "127.0.0.1:0",
                    [](int fd, std::string_view received) -> std::unique_ptr<engine::Transport> {
                      return std::make_unique<SlowOpening>(fd, received);
                    });
  RawClient asking(server.Port());
  asking.Send("GET /hi HTTP/1.1\r\nHost: a\r\n");
  std::this_thread::sleep_for(200ms);  // read by the loop
  // Two slow openings: the loop is busy with one while the other waits.
  RawClient slow1(server.Port());
  RawClient slow2(server.Port());
  slow1.Send("S");
  slow2.Send("S");
  std::this_thread::sleep_for(30ms);
  RawClient newcomer(server.Port());  // past the cap: one of the three goes
  EXPECT_TRUE(slow1.ClosedByServer() || slow2.ClosedByServer());
  asking.Send("\r\n");
  auto r = asking.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(closures(e), (Closures{{"untrusted_cap", 1}}));
}

// --- Threads ---------------------------------------------------------------

// Time for the server to read what the peers have sent.
void waitUntilRead() { std::this_thread::sleep_for(200ms); }

// Heads in progress are the event loop's: however many trickle in, the
// server starts no thread for them, and a key holder still gets through.
TEST(Threads, HeadsInProgressHoldNone) {
  auto limits = smallCapsOnly();
  limits.connections = limits.untrusted = limits.speaking = 64;
  LimitedServer s(limits);
  RawClient first(s.Port());
  ASSERT_TRUE(answered(first));  // the server's own threads are all up
  const int before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<RawClient>> trickling;
  for (int i = 0; i < 40; ++i) {
    trickling.push_back(std::make_unique<RawClient>(s.Port()));
    trickling.back()->Send("GET /hi HTTP/1.1\r\nHost: a\r\nX-Pad: ");
  }
  waitUntilRead();
  EXPECT_LE(ThreadsOfThisProcess(), before);
  RawClient keyHolder(s.Port());
  EXPECT_TRUE(answered(keyHolder, kTrustedHi));
  // Each of them, its head whole at last, is answered.
  for (auto& client : trickling) {
    client->Send("a\r\n\r\n");
    auto r = client->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Past limits.workers, whole heads of untrusted connections wait for a
// worker instead of starting threads; none is lost on the way.
TEST(Threads, WholeHeadsPastTheWorkersWaitTheirTurn) {
  auto limits = smallCapsOnly();
  limits.connections = limits.untrusted = limits.speaking = 16;
  limits.workers = 2;
  engine::Engine e(limits);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  bool go = false;
  e.GET("/slow", [&](engine::Context& c) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return go; });
    --running;
    lock.unlock();
    c.Data(200, "text/plain", "done");
  });
  TestServer server(e);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    clients.back()->Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return running == 2; }));
  }
  waitUntilRead();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(running, 2);
    go = true;
  }
  changed.notify_all();
  for (auto& client : clients) {
    auto r = client->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(most, 2);
}

// --- Body limit ----------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string request;
  int status;
  bool ran;
  bool closes;
};
PRINT_TABLE_ROW_AS(BodyCase, name)

class BodyLimitTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyLimitTest, AnswersWithoutRunningTheHandler) {
  const BodyCase& tc = GetParam();
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  LimitedServer s(smallCapsOnly());
  RawClient client(s.Port());
  client.Send(tc.request);
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, tc.status);
  EXPECT_EQ(s.ran, tc.ran ? 1 : 0);
  EXPECT_EQ(r->Field("Connection") == "close", tc.closes);
  if (tc.closes) {
    EXPECT_TRUE(client.ClosedByServer());
  }
  EXPECT_EQ(err.Text(), "");  // an answered limit is no fault
  EXPECT_EQ(closures(s.e), (tc.status == 413 ? Closures{{"body_size", 1}} : Closures{}));
}

std::string chunked(std::size_t first, std::size_t second) {
  return fmt::format(
      "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
      "chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      first, std::string(first, 'a'), second, std::string(second, 'b'));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyLimitTest,
    ::testing::Values(
        BodyCase{"DeclaredAtTheLimit",
                 "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'),
                 200, true, false},
        BodyCase{"DeclaredPastTheLimit",
                 "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a'),
                 413, false, true},
        BodyCase{
            "DeclaredHugeWaitingForContinue",
            "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999\r\nExpect: 100-continue\r\n\r\n",
            413, false, true},
        BodyCase{"ChunkedAtTheLimit", chunked(600, 400), 200, true, false},
        BodyCase{"ChunkedGrowingPastTheLimit", chunked(600, 401), 413, false, true},
        // A route that reads no body is held to the declared length all the same.
        BodyCase{"DeclaredPastTheLimitOnARouteReadingNoBody",
                 "DELETE /item HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a'),
                 413, false, true},
        // The key check answers first: the limit is not a way round its reply.
        // Such a body is never read, so the connection closes all the same.
        BodyCase{"KeyRefusalBeforeTheLimit",
                 "DELETE /item HTTP/1.1\r\nHost: a\r\nX-Trust: no\r\nContent-Length: 1001\r\n\r\n" +
                     std::string(1001, 'a'),
                 401, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Defaults --------------------------------------------------------------

// The values docs/operations.md gives ("Limits").
TEST(DefaultLimits, AreTheDocumentedValues) {
  const engine::Limits limits;
  EXPECT_EQ(limits.head, 60s);
  EXPECT_EQ(limits.idle, 75s);
  EXPECT_EQ(limits.bodyRead, 60s);
  EXPECT_EQ(limits.write, 60s);
  EXPECT_EQ(limits.body, 8u * 1024 * 1024);
  EXPECT_EQ(limits.connections, 4096u);
  EXPECT_EQ(limits.untrusted, 2048u);
  EXPECT_EQ(limits.silent, 100ms);
  EXPECT_EQ(limits.speaking, 256u);
  EXPECT_EQ(limits.workers, 32u);
}

struct DescriptorCase {
  const char* name;
  rlim_t soft;
  std::size_t connections;
  std::size_t untrusted;
};
PRINT_TABLE_ROW_AS(DescriptorCase, name)

class DefaultLimitsTest : public ::testing::TestWithParam<DescriptorCase> {};

// Only the caps follow the descriptor limit; the rest stay as documented.
TEST_P(DefaultLimitsTest, CapsFitUnderTheDescriptorLimit) {
  const DescriptorCase& tc = GetParam();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = tc.soft;
  // Root may raise the hard limit (this process's own); only elsewhere, and
  // never in CI, may a low one skip the row.
  if (tc.soft > saved.rlim_max) lowered.rlim_max = tc.soft;
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
    const std::string why = fmt::format("cannot raise the hard descriptor limit {} to {}: {}", saved.rlim_max,
                                        tc.soft, std::strerror(errno));
    if (InCi()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const engine::Limits limits = engine::DefaultLimits();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(limits.connections, tc.connections);
  EXPECT_EQ(limits.untrusted, tc.untrusted);
  const engine::Limits documented;
  EXPECT_EQ(limits.head, documented.head);
  EXPECT_EQ(limits.idle, documented.idle);
  EXPECT_EQ(limits.bodyRead, documented.bodyRead);
  EXPECT_EQ(limits.write, documented.write);
  EXPECT_EQ(limits.body, documented.body);
}

INSTANTIATE_TEST_SUITE_P(Limits, DefaultLimitsTest,
                         ::testing::Values(DescriptorCase{"SystemdDefault", 1024, 480, 240},
                                           DescriptorCase{"Generous", 20000, 4096, 2048},
                                           DescriptorCase{"Starved", 65, 1, 1}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
