// Dispatch: routes and groups, the trailing-slash redirect, the no-route
// reply, the chain with pass-on and abort, and the reply operations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "support.hpp"
#include "support/table.hpp"

namespace {

using namespace enginetest;

// The agent's six routes, each answering with its own name.
void addAgentRoutes(engine::Engine& e, std::atomic<int>& ran) {
  // The counter is held by reference and must outlive the requests; the name is copied, because
  // the parameter of answer ends with the call.
  auto answer = [&ran](std::string name) {
    return [&ran, name](engine::Context& c) {
      ++ran;
      c.Data(200, "text/plain", name + " " + std::string(c.Param("ip")));
    };
  };
  // The group's "/" routes are registered as "/allowed-ip/", with the slash, so a request without
  // it has to be redirected. DELETE exists only with an address, which is why deleting the bare
  // list finds no route.
  engine::RouterGroup group = e.Group("/allowed-ip");
  group.GET("/", answer("list"));
  group.GET("/:ip", answer("test"));
  group.POST("/", answer("add"));
  group.DELETE("/:ip", answer("remove"));
  group.PATCH("/", answer("replace"));
  e.GET("/ip/:ip/mac", answer("mac"));
}

// The extra header lines in fields must each end in "\r\n", since the test appends the blank line
// straight after them.
struct RedirectCase {
  const char* name;
  const char* request;  // method and target
  const char* fields;   // extra header lines
  int status;
  const char* location;  // "" when none is expected
};
PRINT_TABLE_ROW_AS(RedirectCase, name)

class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, AnswersAsTheRouteTableSays) {
  const RedirectCase& tc = GetParam();
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  std::atomic<int> layerRan = 0;
  // The layer has to be attached before the routes, because a route carries only the layers that
  // were there when it was registered.
  e.Use([&](engine::Context& c) {
    ++layerRan;
    c.Next();
  });
  std::atomic<int> handlerRan = 0;
  addAgentRoutes(e, handlerRan);
  std::string method;
  {
    // The inner scope ends the server before the counters and the captured log are checked.
    TestServer server(e);
    std::string request = std::string(tc.request) + " HTTP/1.1\r\nHost: agent\r\n" + tc.fields + "\r\n";
    method = std::string(tc.request).substr(0, std::string(tc.request).find(' '));
    // The reader is told about HEAD because such a reply may announce a length with no body after
    // it.
    auto r = Exchange(server.Port(), request, method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Field("Location"), tc.location);
    // The status depends on the method: GET is redirected with 301 and a short HTML page, the
    // other methods with 307, which makes a client repeat the same method and body, and no page.
    if (tc.status == 301) {
      EXPECT_EQ(r->body, std::string("<a href=\"") + tc.location + "\">Moved Permanently</a>.\n\n");
      EXPECT_EQ(r->Field("Content-Type"), "text/html; charset=utf-8");
    } else if (tc.status == 307) {
      EXPECT_EQ(r->body, "");
      EXPECT_FALSE(r->Has("Content-Type"));
    } else if (tc.status == 404 && method != "HEAD") {
      EXPECT_EQ(r->body, "404 page not found");
    }
  }
  const bool redirected = tc.status == 301 || tc.status == 307;
  // A redirect runs no chain at all: no layer, no handler, no access log.
  EXPECT_EQ(layerRan, redirected ? 0 : 1);
  EXPECT_EQ(handlerRan, tc.status == 200 ? 1 : 0);
  // The engine logs requests without being asked to, so an empty capture shows that its own layers
  // were skipped too.
  if (redirected) {
    EXPECT_EQ(out.Text(), "");
  }
}

// A target keeps its escapes: a decoded "%3F" would start a query. Raw bytes in a query are
// escaped, so C3 A9 becomes "%C3%A9". A forwarded prefix is cleaned as a path and loses unusual
// characters: "/a/../b_c//<d>\"" becomes "/b_c/<d>\"" and then "/bc/d". Two leading slashes shrink
// to one, which keeps the redirect on the same host.
INSTANTIATE_TEST_SUITE_P(
    AgentRoutes, RedirectTest,
    ::testing::Values(
        RedirectCase{"GetWithoutSlash", "GET /allowed-ip", "", 301, "/allowed-ip/"},
        RedirectCase{"PostWithoutSlash", "POST /allowed-ip", "", 307, "/allowed-ip/"},
        RedirectCase{"PatchWithoutSlash", "PATCH /allowed-ip", "", 307, "/allowed-ip/"},
        RedirectCase{"GetAddressWithSlash", "GET /allowed-ip/10.0.0.1/", "", 301, "/allowed-ip/10.0.0.1"},
        RedirectCase{"DeleteAddressWithSlash", "DELETE /allowed-ip/10.0.0.1/", "", 307,
                     "/allowed-ip/10.0.0.1"},
        RedirectCase{"GetMacWithSlash", "GET /ip/10.0.0.1/mac/", "", 301, "/ip/10.0.0.1/mac"},
        RedirectCase{"DeleteListWithoutSlashIsNotFound", "DELETE /allowed-ip", "", 404, ""},
        RedirectCase{"DeleteListIsNotFound", "DELETE /allowed-ip/", "", 404, ""},
        RedirectCase{"QueryKept", "GET /allowed-ip?x=1", "", 301, "/allowed-ip/?x=1"},
        RedirectCase{"QueryKeptAsSent", "POST /allowed-ip?a=1&b=%20", "", 307, "/allowed-ip/?a=1&b=%20"},
        RedirectCase{"QueryPercentEncoded", "GET /allowed-ip?q=\xC3\xA9", "", 301, "/allowed-ip/?q=%C3%A9"},
        RedirectCase{"EncodedPathKept", "GET /ip/caf%C3%A9/mac/", "", 301, "/ip/caf%C3%A9/mac"},
        RedirectCase{"EncodedSpaceAndQuestionMarkKept", "GET /allowed-ip/a%20b%3F/", "", 301,
                     "/allowed-ip/a%20b%3F"},
        RedirectCase{"ForwardedPrefix", "GET /allowed-ip", "X-Forwarded-Prefix: /api\r\n", 301,
                     "/api/allowed-ip/"},
        RedirectCase{"ForwardedPrefixDot", "GET /allowed-ip", "X-Forwarded-Prefix: .\r\n", 301,
                     "/allowed-ip/"},
        RedirectCase{"ForwardedPrefixNoOtherHost", "GET /allowed-ip", "X-Forwarded-Prefix: //evil.com/x\r\n",
                     301, "/evilcom/x/allowed-ip/"},
        RedirectCase{"ForwardedPrefixCleaned", "GET /allowed-ip", "X-Forwarded-Prefix: /a/../b_c//<d>\"\r\n",
                     301, "/bc/d/allowed-ip/"},
        RedirectCase{"PutIsNotFoundNotNotAllowed", "PUT /allowed-ip/", "", 404, ""},  // never 405
        RedirectCase{"HeadHasNoRoute", "HEAD /allowed-ip", "", 404, ""},              // no HEAD routes at all
        RedirectCase{"ListServed", "GET /allowed-ip/", "", 200, ""},
        RedirectCase{"EmptySegmentIsNoAddress", "GET /allowed-ip//", "", 301,
                     "/allowed-ip/"},  // an empty segment is no ":ip"
        RedirectCase{"MacServed", "GET /ip/10.0.0.1/mac", "", 200, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NoRoute, AnswersTextThroughTheWholeChain) {
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  int seenStatus = 0;
  e.Use([&](engine::Context& c) {
    // The status is already 404 when the first layer runs, so a layer can tell that no route
    // matched.
    seenStatus = c.Status();
    c.Next();
  });
  TestServer server(e);
  auto r = Exchange(server.Port(), "GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->Field("Content-Type"), "text/plain");
  // "404 page not found" is 18 characters long, with no line end after it.
  EXPECT_EQ(r->Field("Content-Length"), "18");
  EXPECT_EQ(r->body, "404 page not found");
  EXPECT_EQ(seenStatus, 404);
  EXPECT_TRUE(out.WaitFor("\"/nowhere\"\n", 1));
}

TEST(NoRoute, ALayerThatRecordsAnotherStatusGetsAnEmptyReply) {
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  e.Use([](engine::Context& c) {
    // The default text belongs to a recorded 404 only. With 401 recorded, the reply goes out with
    // neither body nor type, though no route matched here either.
    c.SetStatus(401);
    c.Abort();
  });
  TestServer server(e);
  auto r = Exchange(server.Port(), "POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->Has("Content-Type"));
}

// A trace of the chain: each layer notes when it starts and when it regains
// control.
class ChainTest : public ::testing::Test {
 protected:
  // Builds a layer that writes "A>" on entry and "<A" on return. The abort comes before Next(), so
  // a layer that does both shows that Next() runs nothing after an abort.
  engine::HandlerFunc layer(std::string name, bool passOn = true, bool abort = false) {
    return [this, name, passOn, abort](engine::Context& c) {
      note(name + ">");
      if (abort) c.Abort();
      if (passOn) c.Next();
      note("<" + name);
    };
  }
  // Handlers write the trace while the server runs and the test reads it from its own thread,
  // hence the lock here and in trace().
  void note(const std::string& step) {
    std::lock_guard lock(mutex_);
    trace_ += step + " ";
  }
  std::string trace() {
    std::lock_guard lock(mutex_);
    return trace_;
  }

  // Declared ahead of the engine, so the capture begins before the engine is built and ends after
  // it is destroyed. The server is a local of the test body and is gone before these fields are.
  CapturedFd out_{STDOUT_FILENO};
  engine::Engine engine_;
  std::mutex mutex_;
  std::string trace_;
};

TEST_F(ChainTest, PassesOnInOrderAndRegainsControlAfterwards) {
  engine_.Use(layer("A"));
  engine_.Use(layer("B", /*passOn=*/false));  // returns without passing on: the engine goes on
  engine_.GET("/x", [this](engine::Context& c) {
    note("H");
    c.SetStatus(201);  // the head waits for the end of the chain, after every layer
  });
  TestServer server(engine_);
  auto r = Exchange(server.Port(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  // H stands between "<B" and "<A": when B returned without passing on, the Next() call made by A
  // went on to the handler. The reply leaves only after the chain, so the trace is complete by
  // now.
  EXPECT_EQ(trace(), "A> B> <B H <A ");
}

TEST_F(ChainTest, AbortStopsTheChainButOuterLayersFinish) {
  engine_.Use(layer("A"));
  // B aborts and then still calls Next(), the stricter case: neither C nor the handler may run.
  engine_.Use(layer("B", /*passOn=*/true, /*abort=*/true));
  engine_.Use(layer("C"));
  engine_.GET("/x", [this](engine::Context&) { note("H"); });
  TestServer server(engine_);
  auto r = Exchange(server.Port(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  // Aborted without a status: the end of the chain sends 200 and no body.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Field("Content-Length"), "0");
  // "<B" and "<A" are there because an abort only stops what has not started; layers already
  // entered return as usual.
  EXPECT_EQ(trace(), "A> B> <B <A ");
}

TEST_F(ChainTest, StatusIsFixedOnceTheHeadIsOut) {
  std::atomic<int> statusAfter = 0;
  engine_.Use([&](engine::Context& c) {
    c.Next();
    // The second request passes through this layer too. Without the path check its 204 would turn
    // into 500, as its head is not out yet at this point.
    if (c.Path() != "/x") return;
    c.SetStatus(500);  // too late: ignored
    statusAfter = c.Status();
  });
  // AbortWithStatus sends the head at once, while SetStatus in the next handler only records a
  // number. The two routes set that difference side by side.
  engine_.GET("/x", [](engine::Context& c) { c.AbortWithStatus(400); });
  engine_.GET("/nobody", [](engine::Context& c) { c.SetStatus(204); });
  TestServer server(engine_);
  RawClient client(server.Port());
  // Both requests leave in one piece, so the second reply also shows that the first one ended
  // exactly where its head said.
  client.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\nGET /nobody HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->Field("Content-Length"), "0");
  // Only recorded: the head goes out at the end of the chain.
  r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // A 204 has no body by definition, so it must not announce a length, not even 0.
  EXPECT_FALSE(r->Has("Content-Length"));
  EXPECT_EQ(statusAfter, 400);  // the first request's chain ended before the second began
}

// code is what the handler passes to Json, status what the client must see.
struct JsonCase {
  const char* name;
  const char* request;
  int code;
  const char* presetType;  // "" for none
  int status;
  const char* contentType;
  const char* body;
  const char* contentLength;  // "" when the field must be absent
};
PRINT_TABLE_ROW_AS(JsonCase, name)

class JsonReplyTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonReplyTest, WritesHeadAndBody) {
  const JsonCase& tc = GetParam();
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  auto handler = [&tc](engine::Context& c) {
    // The type is set before Json runs, which must then keep it and not put its own in place.
    if (*tc.presetType != '\0') c.SetHeader("Content-Type", tc.presetType);
    c.Json(tc.code, std::vector<std::string>{"a<b>&", ""});
  };
  // HEAD needs a route of its own: the engine does not serve it from the GET route.
  e.GET("/j", handler);
  e.HEAD("/j", handler);
  TestServer server(e);
  const bool head = std::string_view(tc.request).starts_with("HEAD");
  auto r = Exchange(server.Port(), std::string(tc.request) + " HTTP/1.1\r\nHost: a\r\n\r\n", head);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, tc.status);
  EXPECT_EQ(r->Field("Content-Type"), tc.contentType);
  EXPECT_EQ(r->body, tc.body);
  EXPECT_EQ(r->Field("Content-Length"), tc.contentLength);
  EXPECT_TRUE(r->Has("Date"));
}

// The body is 27 bytes: three escapes of 6 characters for "<", ">" and "&", plus 9 others, and no
// line end. HEAD announces the same 27 without sending them, whereas 204 and 304 announce no
// length at all.
INSTANTIATE_TEST_SUITE_P(
    Replies, JsonReplyTest,
    ::testing::Values(
        JsonCase{"Ok", "GET /j", 200, "", 200, "application/json; charset=utf-8",
                 R"(["a\u003cb\u003e\u0026",""])", "27"},
        JsonCase{"KeepsAContentTypeSetBefore", "GET /j", 201, "application/problem+json", 201,
                 "application/problem+json", R"(["a\u003cb\u003e\u0026",""])", "27"},
        JsonCase{"NoContentHasNoBody", "GET /j", 204, "", 204, "application/json; charset=utf-8", "", ""},
        JsonCase{"NotModifiedHasNoBody", "GET /j", 304, "", 304, "application/json; charset=utf-8", "", ""},
        JsonCase{"HeadGetsTheLengthButNoBody", "HEAD /j", 200, "", 200, "application/json; charset=utf-8", "",
                 "27"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(JsonReply, ASecondBodyIsNotedNotSent) {
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  e.GET("/twice", [](engine::Context& c) {
    // The first call sends head and body. The second finds the head gone, so its value is dropped
    // and an error is noted on the request.
    c.Json(200, true);
    c.Json(200, false);
  });
  TestServer server(e);
  RawClient client(server.Port());
  // Two requests on one connection expose stray bytes: had "false" been sent, the second reply
  // would not start where the reader expects it.
  client.Send("GET /twice HTTP/1.1\r\nHost: a\r\n\r\nGET /twice HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "true");  // and the connection stays in step
  }
  // One line comes from each request, and both say #01, so errors do not carry over to the next
  // request on the connection.
  EXPECT_TRUE(out.WaitFor("Error #01: http: reply body written after the reply head was sent\n", 2));
}

TEST(Routes, GroupsJoinPathsAndKeepATrailingSlash) {
  struct Case {
    const char* group;
    const char* relative;
    const char* request;
  };
  // The joined path is cleaned, but a final slash in the relative part survives: "/a" with
  // "./b/../c/" drops the "." and the "b/.." and gives "/a/c/". An empty relative part adds
  // nothing, not even a slash.
  const Case cases[] = {
      {"/allowed-ip", "/", "/allowed-ip/"},
      {"/allowed-ip", "/:ip", "/allowed-ip/7"},
      {"/a/", "b", "/a/b"},
      {"/a", "./b/../c/", "/a/c/"},
      {"/a", "", "/a"},
  };
  for (const Case& tc : cases) {
    CapturedFd out(STDOUT_FILENO);
    // With a fresh engine for each row, a hit can only come from that row's own route.
    engine::Engine e;
    e.Group(tc.group).GET(tc.relative, [](engine::Context& c) { c.Data(200, "text/plain", "hit"); });
    TestServer server(e);
    auto r = Exchange(server.Port(), std::string("GET ") + tc.request + " HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hit") << tc.group << " + " << tc.relative;
  }
}

TEST(Routes, StaticSegmentsWinOverParameters) {
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  e.GET("/u/:id/x",
        [](engine::Context& c) { c.Data(200, "text/plain", "param " + std::string(c.Param("id"))); });
  e.GET("/u/me/y", [](engine::Context& c) { c.Data(200, "text/plain", "static"); });
  TestServer server(e);
  // "me" is tried as a static segment first, and the parameter after a miss.
  EXPECT_EQ(Exchange(server.Port(), "GET /u/me/y HTTP/1.1\r\nHost: a\r\n\r\n")->body, "static");
  // The static "me" leads only to "y", so the search has to go back and take "me" as the value of
  // :id.
  EXPECT_EQ(Exchange(server.Port(), "GET /u/me/x HTTP/1.1\r\nHost: a\r\n\r\n")->body, "param me");
  // An escaped slash does not become part of a parameter: "a%2Fb" is not accepted as one :id.
  EXPECT_EQ(Exchange(server.Port(), "GET /u/a%2Fb/x HTTP/1.1\r\nHost: a\r\n\r\n")->status, 404);
}

TEST(Routes, RegistrationMistakesAreRefused) {
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  auto noop = [](engine::Context&) {};
  e.GET("/a/:id", noop);
  // The same method and path twice is an error at registration; the later handler does not replace
  // the earlier one.
  EXPECT_THROW(e.GET("/a/:id", noop), std::invalid_argument);
  // The path is longer and so no duplicate, but one position cannot have two parameter names: :id
  // is taken there.
  EXPECT_THROW(e.GET("/a/:name/b", noop), std::invalid_argument);
  // Method names must be in capitals; they are not converted.
  EXPECT_THROW(e.Handle("get", "/b", noop), std::invalid_argument);
  EXPECT_THROW(e.GET("/c/:", noop), std::invalid_argument);
  // The same path under another method is no conflict, so the checks above hold within one method.
  EXPECT_NO_THROW(e.POST("/a/:id", noop));
}

TEST(Routes, EveryRouteCarriesTheLayersAttachedBeforeIt) {
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;
  std::atomic<int> late = 0;
  // Registered before the layer is attached, so its chain stays without it, even though requests
  // arrive only later.
  e.GET("/early", [](engine::Context& c) { c.Data(200, "text/plain", "early"); });
  e.Use([&](engine::Context& c) {
    ++late;
    c.Next();
  });
  e.GET("/later", [](engine::Context& c) { c.Data(200, "text/plain", "later"); });
  TestServer server(e);
  Exchange(server.Port(), "GET /early HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(late, 0);
  Exchange(server.Port(), "GET /later HTTP/1.1\r\nHost: a\r\n\r\n");
  // The count goes from 0 to 1 with this request alone, so the early route did not pick the layer
  // up afterwards.
  EXPECT_EQ(late, 1);
  Exchange(server.Port(), "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n");  // the no-route chain is refreshed
  EXPECT_EQ(late, 2);
}

}  // namespace
