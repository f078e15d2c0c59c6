// The sync request against loopback servers: what goes on the wire, how the
// status decides, redirects, and the failures that become errors.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/eventually.hpp"
#include "sync/sync.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A status other than 200 still leaves the result successful; it shows only as a warning on
// stderr. Errors are for exchanges that break down, so both the result and the captured text are
// checked in each row.
TEST_F(SyncTest, OnlyStatus200IsSuccessAndTheBodyIsNeverRead) {
  struct Case {
    const char* name;
    Reply reply;
    std::string_view expectedStderr;
  };
  // The rows whose body never ends promise 100000 bytes, send a few and hold the connection open,
  // so a client that waited for the body would hang. The false gzip row would fail in a client
  // that tried to decode it. A 103 must be skipped as interim, since taking it as the answer would
  // produce the warning.
  const Case cases[] = {
      {"200", StatusReply(200), ""},
      // The client must go away after the head: the server never finishes the body.
      {"200, body never ends", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial", true}, ""},
      {"200, body not the gzip it claims",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!"},
       ""},
      {"interim 103, then 200", {"HTTP/1.1 103 Early Hints\r\n\r\n" + StatusReply(200).bytes}, ""},
      {"204", StatusReply(204), kStatusWarning},
      {"500", StatusReply(500), kStatusWarning},
      {"500, body never ends",
       {"HTTP/1.1 500 X\r\nContent-Length: 100000\r\n\r\noops", true},
       kStatusWarning},
      {"302 without Location is the final answer", StatusReply(302), kStatusWarning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own server, so the request count starts from zero. The handler refers to
    // the row, which outlives the server.
    TestHttpServer server([&](const ReceivedRequest&) { return c.reply; });
    const Outcome outcome = Sync(server.Origin());
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // successful result. A failed ASSERT also leaves the test, skipping the remaining rows.
    ASSERT_TRUE(outcome.result) << outcome.result.error().Text();
    EXPECT_EQ(outcome.stderrText, c.expectedStderr);
    EXPECT_EQ(server.Requests().size(), 1u);
    // Only held replies can show that the client hung up first. The server notices the close some
    // time after Sync returns, hence the polling with a 5 s limit.
    if (c.reply.holdOpen) {
      EXPECT_TRUE(Eventually([&] { return server.ClientClosedWhileHeld() == 1; }, 5s));
    }
  }
}

TEST_F(SyncTest, RequestIsAnEmptyPostWithTheStandardHeadersAndTheKey) {
  TestHttpServer server([](const ReceivedRequest&) { return StatusReply(200); });
  const Outcome outcome = Sync(server.Origin(), "s3cret-key");
  ASSERT_TRUE(outcome.result) << outcome.result.error().Text();

  const auto requests = server.Requests();
  // This must be an ASSERT, because requests[0] below would be out of range if nothing had
  // arrived.
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/agent/sync");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.body, "");
  // Sorting makes the check independent of the order on the wire. The list is exact, so an
  // additional header such as Accept or Content-Type fails the test just as a missing one does.
  auto names = request.HeaderNames();
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("Accept-Encoding", "Content-Length", "Host", "User-Agent", "X-Api-Key"));
  EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(request.Header("Content-Length"), "0");
  EXPECT_EQ(request.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(request.Header("X-Api-Key"), "s3cret-key");
  // The value is not pinned down; value_or makes an absent header fail in the same way as an empty
  // one.
  EXPECT_THAT(request.Header("User-Agent").value_or(""), Not(::testing::IsEmpty()));
}

TEST_F(SyncTest, UrlAndKeyGoOutUnchanged) {
  struct Case {
    const char* name;
    std::string pathPrefix;  // appended to the server's origin in WEB_HOST
    std::string key;
    std::string expectedTarget;
  };
  // The target is the prefix followed by "/agent/sync" with no cleaning up: "/" gives
  // "//agent/sync", and "%2F" is neither decoded nor escaped again. Adding a URL normaliser to the
  // client would break these rows.
  const Case cases[] = {
      {"plain", "", "k", "/agent/sync"},
      {"path prefix", "/app", "k", "/app/agent/sync"},
      {"trailing slash: double slash sent as is", "/", "k", "//agent/sync"},
      {"dot segments not normalised", "/a/../b", "k", "/a/../b/agent/sync"},
      {"escapes not touched", "/x%2Fy", "k", "/x%2Fy/agent/sync"},
      {"empty key", "", "", "/agent/sync"},
      {"blank key", "", "   ", "/agent/sync"},
      {"key with spaces and symbols", "", "a b=c;d,e\"f", "/agent/sync"},
      {"key in UTF-8", "", "cl\xc3\xa9-\xe2\x9c\x93", "/agent/sync"},
      // HTTP allows a tab inside a field value, and start-up accepts such a key.
      {"key with a tab inside", "", "k\tk", "/agent/sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([](const ReceivedRequest&) { return StatusReply(200); });
    const Outcome outcome = Sync(server.Origin() + c.pathPrefix, c.key);
    ASSERT_TRUE(outcome.result) << outcome.result.error().Text();
    EXPECT_EQ(outcome.stderrText, "");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.expectedTarget);
    // The server trims blanks around a value, as every HTTP reader does.
    const std::string_view key(c.key);
    // Only leading spaces are removed from the expectation, which is enough for these keys; a row
    // whose key ends in a blank would need more. The empty key and the three spaces both give npos
    // and so expect "". The header must still be present then, because an absent one does not
    // compare equal to "".
    const auto first = key.find_first_not_of(' ');
    EXPECT_EQ(requests[0].Header("X-Api-Key"), first == std::string_view::npos ? "" : key.substr(first));
  }
}

// Skipping the sync for lack of a host counts as success: the result holds no error and the
// warning is the only trace.
TEST_F(SyncTest, EmptyWebHostWarnsAndSendsNothing) {
  const Outcome outcome = Sync("");
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.stderrText, kNoWebHostWarning);
}

TEST_F(SyncTest, FailedExchangeIsAnErrorNamingMethodUrlAndCause) {
  // The last two members have defaults, so rows that need neither leave them out. Initialisation
  // goes by position, which is why the refused row spells out a reply it never uses in order to
  // reach err.
  struct Case {
    const char* name;
    std::string webHost;  // {origin} and {closed} are filled in
    std::string key;
    std::vector<std::string> expectedParts;
    // False for keys rejected before connecting and for the row that aims at the closed port
    // instead of the server.
    bool reachesServer;
    Reply reply = StatusReply(200);
    int err = 0;  // the errno the error keeps
  };
  const std::string injected = "k\r\nX-Injected: 1";
  // The NUL key passes its length, 3, because a plain literal would end at the NUL and become the
  // valid key "k". The hex escapes stop before the final k, which is no hex digit.
  const Case cases[] = {
      {"connection refused",
       "http://127.0.0.1:{closed}",
       "k",
       {"Post \"http://127.0.0.1:{closed}/agent/sync\": ", "Connection refused"},
       false,
       StatusReply(200),
       ECONNREFUSED},
      {"key with CR LF", "{origin}", injected, {"Post \"{origin}/agent/sync\": ", "X-Api-Key"}, false},
      {"key with NUL", "{origin}", std::string("k\0k", 3), {"X-Api-Key"}, false},
      {"key with ESC", "{origin}", "k\x1bk", {"X-Api-Key"}, false},
      {"key with DEL", "{origin}", "k\x7fk", {"X-Api-Key"}, false},
      {"malformed answer",
       "{origin}",
       "k",
       {"Post \"{origin}/agent/sync\": "},
       true,
       {"NOT HTTP AT ALL\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const ReceivedRequest&) { return c.reply; });
    // The ports are known only at run time, so the same map fills in both the WEB_HOST of the row
    // and the error parts expected from it.
    const std::map<std::string, std::string> values{{"{origin}", server.Origin()},
                                                    {"{closed}", std::to_string(ClosedPort())}};
    const Outcome outcome = Sync(ReplaceAll(c.webHost, values), c.key);
    ASSERT_FALSE(outcome.result);
    const std::string& text = outcome.result.error().Text();
    for (const std::string& part : c.expectedParts) EXPECT_THAT(text, HasSubstr(ReplaceAll(part, values)));
    // The error may name the header but must not repeat the key's content, and the injected line
    // is a recognisable piece of that content.
    EXPECT_THAT(text, Not(HasSubstr("X-Injected")));
    EXPECT_EQ(outcome.result.error().Errno(), c.err);
    EXPECT_EQ(outcome.stderrText, "") << "a failure is no warning";
    // Counting connections is stricter than counting requests: a bad key has to be refused before
    // a socket to the server is opened.
    if (!c.reachesServer) {
      EXPECT_EQ(server.Connections(), 0);
    }
  }
}

TEST_F(SyncTest, RedirectsAreFollowedAndTheKeyStaysOnTheOriginalHostAndPort) {
  // Routes are matched on the exact target and the first match wins. A target without a route is
  // answered 404.
  struct Route {
    std::string target;
    int status;
    std::string location;  // none when empty; {A} and {B} are the two origins
  };
  // One expected request, in order of arrival at its server; key says whether X-Api-Key must be
  // there or must be absent.
  struct Seen {
    std::string method;
    std::string target;
    bool key;
  };
  struct Case {
    const char* name;
    std::vector<Route> routesA, routesB;  // WEB_HOST is server A
    std::vector<Seen> seenA, seenB;
    std::string expectedError;  // empty when the exchange succeeds
    std::string_view expectedStderr = "";
  };

  // The loop adds /r1 to /r8, each pointing to the next, so with the first entry there are nine
  // redirects and the last one leads to /r9.
  std::vector<Route> nineRedirects{{"/agent/sync", 302, "/r1"}};
  for (int i = 1; i < 9; ++i)
    nineRedirects.push_back({"/r" + std::to_string(i), 302, "/r" + std::to_string(i + 1)});
  // The POST plus GETs for /r1 to /r9 make ten requests. Both limit rows expect this same list.
  std::vector<Seen> tenRequests{{"POST", "/agent/sync", true}};
  for (int i = 1; i <= 9; ++i) tenRequests.push_back({"GET", "/r" + std::to_string(i), true});
  // Copied before /r9 gets its route, so the two chains differ only in the tenth answer: 200 ends
  // one well, while 302 to /r10 exceeds the limit and /r10 is never requested.
  std::vector<Route> tenRedirects = nineRedirects;
  nineRedirects.push_back({"/r9", 200, ""});
  tenRedirects.push_back({"/r9", 302, "/r10"});

  const std::vector<Case> cases = {
      {"302 on the same host: a GET that keeps the key",
       {{"/agent/sync", 302, "/next"}, {"/next", 200, ""}},
       {},
       {{"POST", "/agent/sync", true}, {"GET", "/next", true}},
       {},
       ""},
      {"301 with a relative Location",
       {{"/agent/sync", 301, "next"}, {"/agent/next", 200, ""}},
       {},
       {{"POST", "/agent/sync", true}, {"GET", "/agent/next", true}},
       {},
       ""},
      {"303 with an absolute Location",
       {{"/agent/sync", 303, "{A}/done"}, {"/done", 200, ""}},
       {},
       {{"POST", "/agent/sync", true}, {"GET", "/done", true}},
       {},
       ""},
      {"307 keeps the empty POST",
       {{"/agent/sync", 307, "/again"}, {"/again", 200, ""}},
       {},
       {{"POST", "/agent/sync", true}, {"POST", "/again", true}},
       {},
       ""},
      {"308 keeps the empty POST",
       {{"/agent/sync", 308, "/moved"}, {"/moved", 200, ""}},
       {},
       {{"POST", "/agent/sync", true}, {"POST", "/moved", true}},
       {},
       ""},
      {"307 after 302 stays a GET",
       {{"/agent/sync", 302, "/a"}, {"/a", 307, "/b"}, {"/b", 200, ""}},
       {},
       {{"POST", "/agent/sync", true}, {"GET", "/a", true}, {"GET", "/b", true}},
       {},
       ""},
      {"302 to another port drops the key",
       {{"/agent/sync", 302, "{B}/landing"}},
       {{"/landing", 200, ""}},
       {{"POST", "/agent/sync", true}},
       {{"GET", "/landing", false}},
       ""},
      {"307 to another port: a POST without the key",
       {{"/agent/sync", 307, "{B}/landing"}},
       {{"/landing", 200, ""}},
       {{"POST", "/agent/sync", true}},
       {{"POST", "/landing", false}},
       ""},
      {"once the key is off it stays off",
       {{"/agent/sync", 302, "{B}/hop"}, {"/back", 200, ""}},
       {{"/hop", 302, "{A}/back"}},
       {{"POST", "/agent/sync", true}, {"GET", "/back", false}},
       {{"GET", "/hop", false}},
       ""},
      {"the final answer after a redirect decides",
       {{"/agent/sync", 302, "/next"}, {"/next", 500, ""}},
       {},
       {{"POST", "/agent/sync", true}, {"GET", "/next", true}},
       {},
       "",
       kStatusWarning},
      {"nine redirects, then 200 to the tenth request", nineRedirects, {}, tenRequests, {}, ""},
      {"a redirect answer to the tenth request fails",
       tenRedirects,
       {},
       tenRequests,
       {},
       "Get \"{A}/r9\": stopped after 10 requests"},
      {"a redirect to another scheme fails",
       {{"/agent/sync", 302, "ftp://127.0.0.1/file"}},
       {},
       {{"POST", "/agent/sync", true}},
       {},
       "scheme \"ftp\""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the servers because their handlers hold a reference to it, and left empty
    // because neither origin is known until both servers exist.
    std::map<std::string, std::string> origins;
    auto responder = [&origins](const std::vector<Route>& routes) {
      // Capturing routes by reference binds to the vector in the row, not to the parameter, so the
      // handler stays valid after responder returns.
      return [&origins, &routes](const ReceivedRequest& request) {
        for (const Route& route : routes) {
          if (route.target != request.target) continue;
          const std::string location = ReplaceAll(route.location, origins);
          return StatusReply(route.status, location.empty() ? "" : "Location: " + location + "\r\n");
        }
        return StatusReply(404);
      };
    };
    TestHttpServer serverA(responder(c.routesA));
    TestHttpServer serverB(responder(c.routesB));
    // This has to come before Sync: a handler fills in {A} and {B} when it answers, and would
    // otherwise send the placeholders as they are.
    origins = {{"{A}", serverA.Origin()}, {"{B}", serverB.Origin()}};

    const Outcome outcome = Sync(serverA.Origin(), "the-key");
    if (c.expectedError.empty()) {
      ASSERT_TRUE(outcome.result) << outcome.result.error().Text();
    } else {
      ASSERT_FALSE(outcome.result);
      EXPECT_THAT(outcome.result.error().Text(), HasSubstr(ReplaceAll(c.expectedError, origins)));
    }
    EXPECT_EQ(outcome.stderrText, c.expectedStderr);

    auto check = [](const TestHttpServer& server, const std::vector<Seen>& expected) {
      const auto requests = server.Requests();
      // Inside a lambda, ASSERT leaves only the lambda. It guards the indexing below, and server B
      // is still checked when A's count is wrong.
      ASSERT_EQ(requests.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_EQ(requests[i].target, expected[i].target);
        // nullopt demands that the header be absent; a key header sent with an empty value would
        // fail.
        EXPECT_EQ(requests[i].Header("X-Api-Key"),
                  expected[i].key ? std::optional<std::string>("the-key") : std::nullopt);
        // No body either way: an empty POST says so, a GET says nothing.
        EXPECT_EQ(requests[i].Header("Content-Length"),
                  expected[i].method == "POST" ? std::optional<std::string>("0") : std::nullopt);
        EXPECT_EQ(requests[i].body, "");
      }
    };
    {
      SCOPED_TRACE("server A");
      check(serverA, c.seenA);
    }
    {
      SCOPED_TRACE("server B");
      check(serverB, c.seenB);
    }
  }
}

TEST_F(SyncTest, NotifyWebAppSendsAfterHalfASecondAndReportsFailures) {
  {
    SCOPED_TRACE("answered");
    TestHttpServer server([](const ReceivedRequest&) { return StatusReply(200); });
    const CapturedFd capture(2);
    // Taken before the call, so that the initial half second falls inside the measured span.
    const auto start = std::chrono::steady_clock::now();
    notifyWebApp(SyncSettings{server.Origin(), "test-key"});
    // Read without waiting, so the test also relies on notifyWebApp returning only after the
    // exchange is over.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GE(requests[0].received - start, 500ms);
    EXPECT_EQ(capture.Text(), "");
  }
  {
    SCOPED_TRACE("refused");
    const std::string origin = "http://127.0.0.1:" + std::to_string(ClosedPort());
    const CapturedFd capture(2);
    notifyWebApp(SyncSettings{origin, "test-key"});
    const std::string text = capture.Text();
    EXPECT_THAT(text, StartsWith("\nIGNORED ERROR: Post \"" + origin + "/agent/sync\": "));
    // One newline is the leading one matched above, which leaves one more: the failure takes a
    // single line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

}  // namespace

// With WEB_SYNC_RETRY=1 the task asks again, after a growing pause, until an
// answer 200; each failure keeps the line it has without retry.
TEST_F(SyncTest, NotifyWebAppRetriesUntilAnswered200WhenAsked) {
  // Without a valid status line the exchange itself fails, giving an ignored error where a bad
  // status gives a warning.
  const Reply garbage{"not HTTP at all\r\n\r\n"};
  struct Case {
    std::string name;
    bool retry;
    std::vector<Reply> replies;  // in turn; the last one repeats
    std::size_t requests;
    int warnings, ignoredErrors;
  };
  // In the mixed row, 500 and 404 give the two warnings, the garbage gives the one ignored error,
  // and the 200 ends the loop at the fourth request.
  const Case cases[] = {
      {"off: one request whatever the answer", false, {StatusReply(503)}, 1, 1, 0},
      {"off: one failed exchange", false, {garbage}, 1, 0, 1},
      {"on: bad statuses and a failed exchange, then 200",
       true,
       {StatusReply(500), garbage, StatusReply(404), StatusReply(200)},
       4,
       2,
       1},
      {"on: answered 200 at once", true, {StatusReply(200)}, 1, 0, 0},
  };
  // First and longest delay, kept short so that the retries finish quickly.
  const RetryDelays delays{40ms, 100ms};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> turn{0};
    TestHttpServer server([&](const ReceivedRequest&) {
      // The index is clamped to the last reply, so with a single reply an unwanted extra request
      // still gets an answer and shows up in the count.
      const std::size_t i = turn++;
      return c.replies[std::min(i, c.replies.size() - 1)];
    });
    const CapturedFd capture(2);
    notifyWebApp(SyncSettings{server.Origin(), "test-key", c.retry}, delays);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    // Each pause is drawn from the upper half of its delay: 40, 80, then 100 ms.
    const std::chrono::milliseconds floor[] = {20ms, 40ms, 50ms};
    // Gap i lies between requests i-1 and i, so the first has floor 20 ms and any from the third
    // on 50 ms. Only lower bounds are checked, since a busy machine can stretch a pause but not
    // shorten it.
    for (std::size_t i = 1; i < requests.size(); ++i)
      EXPECT_GE(requests[i].received - requests[i - 1].received, floor[std::min<std::size_t>(i - 1, 2)]) << i;
    const std::string text = capture.Text();
    std::size_t warnings = 0, ignored = 0;
    // Stepping one past each match lets the search move on to the next; without ++at it would find
    // the same one forever.
    for (std::size_t at = 0;
         (at = text.find("WARN: server did not respond successfully", at)) != std::string::npos; ++at)
      ++warnings;
    for (std::size_t at = 0; (at = text.find("IGNORED ERROR: Post \"", at)) != std::string::npos; ++at)
      ++ignored;
    EXPECT_EQ(warnings, static_cast<std::size_t>(c.warnings)) << text;
    EXPECT_EQ(ignored, static_cast<std::size_t>(c.ignoredErrors)) << text;
  }
}

TEST_F(SyncTest, NotifyWebAppDoesNotRetryWithoutAWebHost) {
  const CapturedFd capture(2);
  // Retry is on and the delays are tiny, so a loop that wrongly retried would repeat the warning
  // or never return. Comparing the whole text catches even one repeat.
  notifyWebApp(SyncSettings{"", "test-key", true}, RetryDelays{10ms, 10ms});
  EXPECT_EQ(capture.Text(), "WARN: WEB_HOST='' not sending sync request\n");
}

// The documented pauses of WEB_SYNC_RETRY: from 1 s, doubling, and never
// more than 5 minutes however long the web application stays away; each one
// slept is drawn from the upper half of its delay.
TEST(SyncRetry, PausesDoubleFromOneSecondUpToFiveMinutes) {
  const RetryDelays delays;
  std::vector<std::chrono::milliseconds::rep> seconds;
  auto delay = delays.first;
  // Each delay is recorded before it is advanced, so the list starts with the first delay itself.
  // After 256 s doubling would give 512 s, which the limit cuts to 300 s.
  for (int i = 0; i < 12; ++i, delay = delays.After(delay)) seconds.push_back(delay.count() / 1000);
  EXPECT_THAT(seconds, ElementsAre(1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300));
  // Doubling without a cap would overflow a 64-bit millisecond count after some fifty steps, so
  // this many show that the delay stays at the limit.
  for (int i = 0; i < 100'000; ++i) delay = delays.After(delay);  // a long outage
  EXPECT_EQ(delay, 300s);

  // The shortest delay, one in between and the longest. Pauses are random, so each is drawn 1000
  // times; for 3 s every draw must lie from 1500 to 3000 ms, both ends included.
  for (const std::chrono::milliseconds d : {delays.first, std::chrono::milliseconds(3s), delays.last})
    for (int i = 0; i < 1000; ++i) {
      const auto pause = RetryPause(d);
      ASSERT_GE(pause, d / 2) << d.count();
      ASSERT_LE(pause, d) << d.count();
    }
}
