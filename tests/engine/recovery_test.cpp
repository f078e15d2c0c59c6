// The recovery layer: faults answered with 500 and a report, broken
// connections told apart, and the call stack in the report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>

#include "engine/engine.hpp"
#include "engine/stack.hpp"
#include "support.hpp"
#include "support/table.hpp"

namespace {

using namespace enginetest;

// Starts real servers whose chain holds two logger and recovery pairs, makes a handler fault, and
// compares the reply with the log on stdout and the report on stderr. The descriptors are captured
// before the engine is built and the server starts last, so what the chain prints lands in the
// captures. Replies and output reach the test by separate ways, so it waits for the last expected
// piece of output before reading the whole text. The name-shortening test needs no server.
// failLine carries the line of the faulting call from the handler to the stack check.
int failLine = 0;

TEST(Recovery, AnswersAFaultWith500AndAReportAndTheConnectionGoesOn) {
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  engine::Engine e;
  e.Use(engine::Logger());  // the agent's chain: logger, recovery, logger, recovery
  e.Use(engine::Recovery());
  e.GET("/fault", [](engine::Context& c) {
    // This must stay directly above the Fail call: __LINE__ + 1 names the next line, and anything
    // put between the two would make the check of the first stack entry miss.
    failLine = __LINE__ + 1;
    c.Fail(Error("boom"));
  });
  e.GET("/ok", [](engine::Context& c) { c.Data(200, "text/plain", "ok"); });
  TestServer server(e);
  RawClient client(server.Port());
  // Field names go out in mixed case and no particular order. The expected dump has Host first,
  // the others sorted and in canonical case, and the values of the four credential fields replaced
  // by "*".
  client.Send(
      "GET /fault?q=1 HTTP/1.1\r\nHost: agent\r\nx-api-key: secret-key\r\nauthorization: Bearer tok\r\n"
      "Cookie: session=s3\r\nPROXY-AUTHORIZATION: Basic p\r\nuser-agent: t\r\nx-custom-b: v\r\naccept: "
      "*/*\r\n\r\n");
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  client.Send("GET /ok HTTP/1.1\r\nHost: agent\r\n\r\n");
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");

  // The colour reset ends the report, so the text taken after it is whole.
  ASSERT_TRUE(err.WaitFor("\x1b[0m\n"));
  const std::string report = err.Text();
  const std::string dump =
      "GET /fault?q=1 HTTP/1.1\r\nHost: agent\r\nAccept: */*\r\nAuthorization: *\r\nCookie: *\r\n"
      "Proxy-Authorization: *\r\nUser-Agent: t\r\nX-Api-Key: *\r\nX-Custom-B: v\r\n\r\n";
  const std::regex layout(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] \\d{4}/\\d\\d/\\d\\d - "
      "\\d\\d:\\d\\d:\\d\\d "
      "panic recovered:\n");
  std::smatch head;
  ASSERT_TRUE(std::regex_search(report, head, layout)) << report;
  // The pattern has no "^", so the position shows that nothing was printed ahead of the report.
  EXPECT_EQ(head.position(0), 0);
  const std::string afterHead = report.substr(static_cast<std::size_t>(head.length(0)));
  ASSERT_TRUE(afterHead.starts_with(dump + "\nboom\n")) << afterHead;
  EXPECT_TRUE(report.ends_with("\x1b[0m\n"));
  EXPECT_EQ(report.find("secret-key"), std::string::npos);
  EXPECT_EQ(report.find("Bearer"), std::string::npos);

  // The stack starts at the function that raised the fault.
  const std::string stack = afterHead.substr(dump.size() + 6);
  // The 6 skipped above is the length of "\nboom\n". An entry opens with file, line and address,
  // and starts_with proves that no frame of Fail or of the recovery layer comes before the
  // handler's.
  const std::string firstEntry = std::string(__FILE__) + ":" + std::to_string(failLine) + " (0x";
  EXPECT_TRUE(stack.starts_with(firstEntry)) << stack;
  // Then the function and the source line; an optimised build that inlined
  // the lambda knows it only as "operator()".
  const std::regex firstFunction(
      R"(^[^\n]*\n\t(\{lambda#1\}::)?operator\(\): c\.Fail\(Error\("boom"\)\);\n)");
  EXPECT_TRUE(std::regex_search(stack, firstFunction)) << stack;
  // A frame of the engine below the handler must show up too, so a trace cut off after the top
  // entry fails.
  EXPECT_NE(stack.find("connectionMain"), std::string::npos);

  EXPECT_TRUE(out.WaitFor("| 500 |", 2));
}

struct ThrowCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*raise)(engine::Context&);
  const char* text;
};
PRINT_TABLE_ROW_AS(ThrowCase, name)

class FaultKindTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(FaultKindTest, EveryKindOfExceptionIsAnswered) {
  const ThrowCase& tc = GetParam();
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  engine::Engine e;
  e.Use(engine::Logger());
  e.Use(engine::Recovery());
  e.GET("/x", tc.raise);
  TestServer server(e);
  auto r = Exchange(server.Port(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // The request dump ends in "\r\n\r\n" and one more "\n" follows, so the text is pinned to the
  // line right after the dump. For "index 7" the awaited piece is "\r\n\r\n\nindex 7\n".
  EXPECT_TRUE(err.WaitFor(std::string("\r\n\r\n\n") + tc.text + "\n"));
  EXPECT_EQ(Count(err.Text(), "[Recovery] "), 1);  // the inner layer answered; the outer saw nothing
}

// These rows must end in the full report, with the request before the error text. The short report
// for a broken connection has them the other way round, so a row taken for one would fail.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultKindTest,
    ::testing::Values(
        ThrowCase{"FaultItself", [](engine::Context&) { throw engine::Fault(Error("direct")); }, "direct"},
        ThrowCase{"StdException", [](engine::Context&) { throw std::out_of_range("index 7"); }, "index 7"},
        ThrowCase{"AnythingElse", [](engine::Context&) { throw 42; },
                  "unknown fault: an exception of a type other than std::exception"},
        // Looks like a broken connection but did not come from one.
        ThrowCase{"TextAloneIsNotABrokenPipe",
                  [](engine::Context& c) { c.Fail(Error("write: broken pipe")); }, "write: broken pipe"},
        // A broken pipe, but a tool's, not the connection's.
        ThrowCase{"ErrnoFromElsewhereIsNotABrokenPipe",
                  [](engine::Context& c) { c.Fail(Error::FromErrno("write", EPIPE)); }, "write: Broken pipe"},
        ThrowCase{"InvalidStatus", [](engine::Context& c) { c.SetStatus(42); }, "invalid status code 42"}),
    [](const auto& p) { return std::string(p.param.name); });

// A peer that reset the connection while the handler read its body, or
// before the handler wrote its reply.
class BrokenConnectionTest : public ::testing::TestWithParam<bool> {};

TEST_P(BrokenConnectionTest, IsNotedAndReportedWithoutAStack) {
  const bool whileWriting = GetParam();
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  engine::Engine e;
  // Two signals fix the order: started tells the test that the handler is running, and gone tells
  // the handler that the client has reset the connection.
  std::promise<void> gone, started;
  std::shared_future<void> peerGone = gone.get_future().share();
  auto handlerStarted = started.get_future();
  e.Use(engine::Logger());
  e.Use(engine::Recovery());
  e.POST("/upload", [&](engine::Context& c) {
    c.SetStatus(202);
    started.set_value();
    // The write side holds back until the reset has happened and then sends 8 << 20 = 8388608
    // bytes. A failed write shows only in c.Errors(), so the handler raises it itself, whereas
    // ReadBody hands its error back.
    if (whileWriting) {
      peerGone.wait_for(5s);
      c.Data(200, "text/plain", std::string(8 << 20, 'x'));
      if (!c.Errors().empty()) c.Fail(c.Errors().front());
    } else {
      auto body = c.ReadBody();
      if (!body) c.Fail(body.error());
    }
  });
  TestServer server(e);
  {
    RawClient client(server.Port());
    // The head promises 100 bytes and only the 4 of "part" follow, so the body read is still short
    // of 96 when the reset comes.
    client.Send("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\nX-Api-Key: k\r\n\r\npart");
    // The handler has the head and is about to read the body (or write).
    ASSERT_EQ(handlerStarted.wait_for(10s), std::future_status::ready);
    client.Reset();
  }
  gone.set_value();
  // Both loggers' records, each ending with its error lines: the last line
  // of the second one is the whole log.
  ASSERT_TRUE(out.WaitFor("Error #0", whileWriting ? 4 : 2));
  const std::string log = out.Text();
  // Recorded before the fault: 202 when reading; the body write had recorded 200.
  EXPECT_EQ(Count(log, whileWriting ? "| 200 |" : "| 202 |"), 2) << log;
  const std::regex errorLine(whileWriting
                                 ? "Error #0[12]: write tcp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:\\d+: "
                                   "write: (Broken pipe|Connection reset by peer)\n"
                                 : "Error #01: read tcp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:\\d+: read: "
                                   "Connection reset by peer\n");
  // When reading, the error is listed once and two loggers print it: 2 lines. When writing, it is
  // listed by the write and again by the fault, as #01 and #02, so two loggers print 4.
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), errorLine), std::sregex_iterator()),
            whileWriting ? 4 : 2)
      << log;

  // The report is complete by now, since both loggers write their records after the recovery layer
  // inside them has finished.
  const std::string report = err.Text();
  // The error stands before the request here, and the colour reset follows the dump at once, which
  // leaves no room for a stack. The credential is still masked.
  const std::regex layout(
      "^\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (read|write) tcp [^\n]*: "
      "(Broken pipe|Connection reset by peer)\nPOST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n"
      "X-Api-Key: \\*\r\n\r\n\x1b\\[0m\n$");
  EXPECT_TRUE(std::regex_search(report, layout)) << report;
}

INSTANTIATE_TEST_SUITE_P(Sides, BrokenConnectionTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "WhileWriting" : "WhileReading"; });

TEST(StackNames, DropQualificationArgumentsAndReturnTypes) {
  struct Case {
    const char* demangled;
    const char* name;
  };
  // The hard rows hold characters that look like separators but belong to the name: the "<" of
  // operator<, the parentheses of operator() and those inside a lambda's signature. A lambda keeps
  // its number, as operator() alone would not tell which one it is.
  const Case cases[] = {
      {"engine::Context::Next()", "Next"},
      {"void std::__invoke_impl<void, F&>(std::__invoke_other, F&)", "__invoke_impl"},
      {"engine::Logger()::{lambda(engine::Context&)#1}::operator()(engine::Context&) const",
       "{lambda#1}::operator()"},
      {"(anonymous namespace)::answer(int)", "answer"},
      {"std::function<void (engine::Context&)>::operator()(engine::Context&) const", "operator()"},
      {"bool std::operator< <char>(std::string const&, std::string const&)", "operator<"},
      {"engine::detail::connectionMain(void*)", "connectionMain"},
      {"main", "main"},
      {"", "???"},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(engine::detail::unqualifiedName(tc.demangled), tc.name) << tc.demangled;
}

}  // namespace
