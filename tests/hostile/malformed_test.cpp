// Hostile clients against the real agent and the real kernel set: malformed,
// oversized and smuggling requests are refused or dropped, never run, and
// the request queued behind each one never runs either; HTTP/2 in any form
// gets no upgrade and no HTTP/2 answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw_client.hpp"
#include "support/harness.hpp"
#include "support/netns.hpp"

namespace {

using namespace std::string_literals;

constexpr const char* kKey = "X-Api-Key: k\r\n";

// A valid add of an address that the agent must never see.
std::string queuedAdd(int i) {
  std::string ip = "10.99.0." + std::to_string(i);
  return "POST /allowed-ip/ HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: " +
         std::to_string(ip.size()) + "\r\n\r\n" + ip;
}

// An add whose own body is an address too, so that a request let through by
// mistake would show in the kernel set; head is the rest of the head.
std::string add(const std::string& head, const std::string& body) {
  return "POST /allowed-ip/ HTTP/1.1\r\nHost: a\r\n" + std::string(kKey) + head + "\r\n" + body;
}

struct Case {
  const char* name;
  std::string request;
};

std::vector<Case> cases() {
  const std::string big(1100 * 1024, 'a');
  return {
      // Framing that two parsers could read two ways.
      {"LengthAndChunked",
       add("Content-Length: 8\r\nTransfer-Encoding: chunked\r\n", "8\r\n10.6.0.1\r\n0\r\n\r\n")},
      {"ChunkedAndLength",
       add("Transfer-Encoding: chunked\r\nContent-Length: 8\r\n", "8\r\n10.6.0.2\r\n0\r\n\r\n")},
      {"ChunkedAndZeroLength",
       add("Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", "8\r\n10.6.0.3\r\n0\r\n\r\n")},
      {"TwoDifferentLengths", add("Content-Length: 8\r\nContent-Length: 9\r\n", "10.6.0.4")},
      {"LengthList", add("Content-Length: 8, 9\r\n", "10.6.0.5")},
      {"LengthWithPlus", add("Content-Length: +8\r\n", "10.6.0.6")},
      {"LengthNegative", add("Content-Length: -8\r\n", "10.6.0.7")},
      {"LengthHex", add("Content-Length: 0x8\r\n", "10.6.0.8")},
      {"LengthOverflow", add("Content-Length: 184467440737095516160\r\n", "10.6.0.9")},
      {"LengthWithInnerBlank", add("Content-Length: 8 8\r\n", "10.6.0.1")},
      {"LengthEmpty", add("Content-Length:\r\n", "10.6.0.1")},
      {"ChunkedTwice", add("Transfer-Encoding: chunked, chunked\r\n", "8\r\n10.6.0.1\r\n0\r\n\r\n")},
      {"ChunkedInTwoFields",
       add("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "8\r\n10.6.0.1\r\n0\r\n\r\n")},
      {"ChunkedNotLast", add("Transfer-Encoding: chunked, identity\r\n", "8\r\n10.6.0.1\r\n0\r\n\r\n")},
      {"UnknownCodingFirst", add("Transfer-Encoding: gzip, chunked\r\n", "8\r\n10.6.0.1\r\n0\r\n\r\n")},
      {"OnlyUnknownCoding", add("Transfer-Encoding: gzip\r\n", "10.6.0.1")},
      {"ChunkedMisspelt", add("Transfer-Encoding: xchunked\r\n", "8\r\n10.6.0.1\r\n0\r\n\r\n")},
      {"ChunkedWithNul", add("Transfer-Encoding: chunked\0\r\n"s, "8\r\n10.6.0.1\r\n0\r\n\r\n")},
      {"ChunkedBlankBeforeColon", add("Transfer-Encoding : chunked\r\n", "8\r\n10.6.0.1\r\n0\r\n\r\n")},
      // Bad chunks: the body read fails inside the handler.
      {"ChunkSizeNotHex", add("Transfer-Encoding: chunked\r\n", "zz\r\n10.6.0.1\r\n0\r\n\r\n")},
      {"ChunkSizeNegative", add("Transfer-Encoding: chunked\r\n", "-8\r\n10.6.0.1\r\n0\r\n\r\n")},
      {"ChunkSizeOverflow",
       add("Transfer-Encoding: chunked\r\n", "10000000000000008\r\n10.6.0.1\r\n0\r\n\r\n")},
      {"ChunkLongerThanItsSize", add("Transfer-Encoding: chunked\r\n", "4\r\n10.6.0.1\r\n0\r\n\r\n")},
      {"ChunkWithoutLineEnd", add("Transfer-Encoding: chunked\r\n", "8\r\n10.6.0.10\r\n\r\n")},
      {"ChunkedWithoutLastChunk", add("Transfer-Encoding: chunked\r\n", "8\r\n10.6.0.1\r\n")},
      {"ChunkSizeWithBareLf", add("Transfer-Encoding: chunked\r\n", "8\n10.6.0.1\n0\n\n")},
      // Host.
      {"MissingHost", "POST /allowed-ip/ HTTP/1.1\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"TwoHosts", add("Host: b\r\nContent-Length: 8\r\n", "10.6.0.1")},
      {"HostWithBlank",
       "POST /allowed-ip/ HTTP/1.1\r\nHost: a b\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"HostWithSlash",
       "POST /allowed-ip/ HTTP/1.1\r\nHost: a/b\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      // Control characters and bad syntax in the request line.
      {"ControlInTarget",
       "POST /allowed-ip/\x01 HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"NulInTarget",
       "POST /allowed-ip/\0 HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"s},
      {"DelInMethod",
       "PO\x7fST /allowed-ip/ HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"TabSeparators",
       "POST\t/allowed-ip/\tHTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"TwoBlanks",
       "POST  /allowed-ip/ HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"LowerCaseVersion",
       "POST /allowed-ip/ http/1.1\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"Version12",
       "POST /allowed-ip/ HTTP/1.2\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"Version20",
       "POST /allowed-ip/ HTTP/2.0\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"Http09", "GET /allowed-ip/\r\n\r\n"},
      {"BareCrInRequestLine",
       "POST /allowed-ip/ HTTP/1.1\rHost: a\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"BareLfLineEnds", "POST /allowed-ip/ HTTP/1.1\nHost: a\nX-Api-Key: k\nContent-Length: 8\n\n10.6.0.1"},
      {"OneBareLf",
       "POST /allowed-ip/ HTTP/1.1\r\nHost: a\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"TargetNotAPath",
       "POST allowed-ip/ HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"BadPercentEscape", "DELETE /allowed-ip/%zz HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\n\r\n"},
      // Header names and values.
      {"ControlInFieldName", add("X-A\x01: b\r\nContent-Length: 8\r\n", "10.6.0.1")},
      {"DelInFieldName", add("X-A\x7f: b\r\nContent-Length: 8\r\n", "10.6.0.1")},
      {"BlankInFieldName", add("X A: b\r\nContent-Length: 8\r\n", "10.6.0.1")},
      {"EmptyFieldName", add(": b\r\nContent-Length: 8\r\n", "10.6.0.1")},
      {"FieldWithoutColon", add("NoColon\r\nContent-Length: 8\r\n", "10.6.0.1")},
      {"NulInFieldValue", add("X-A: b\0c\r\nContent-Length: 8\r\n"s, "10.6.0.1")},
      {"BareCrInFieldValue", add("X-A: b\rc\r\nContent-Length: 8\r\n", "10.6.0.1")},
      {"FoldedFirstField",
       "POST /allowed-ip/ HTTP/1.1\r\n Host: a\r\nX-Api-Key: k\r\nContent-Length: 8\r\n\r\n10.6.0.1"},
      {"UnknownExpectation", add("Expect: 100-continuex\r\nContent-Length: 8\r\n", "10.6.0.1")},
      // Oversized heads.
      {"FieldOverOneMebibyte", add("X-Big: " + big + "\r\nContent-Length: 8\r\n", "10.6.0.1")},
      {"TargetOverOneMebibyte", "DELETE /allowed-ip/" + big + " HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\n\r\n"},
      // HTTP/2's prior-knowledge preface.
      {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
  };
}

TEST(Malformed, RefusedNeverRunAndNothingBehindRuns) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent;
  agent.WaitReady();
  ASSERT_EQ(agent.Send("PATCH", "/allowed-ip/", "10.0.0.1\n10.0.0.2").status, 204);
  const std::vector<std::string> baseline{"10.0.0.1", "10.0.0.2"};

  int i = 0;
  for (const Case& tc : cases()) {
    SCOPED_TRACE(tc.name);
    ++i;
    std::string reply = RawExchange(agent.Port(), tc.request + queuedAdd(i));
    for (int status : StatusCodes(reply)) EXPECT_GE(status, 400) << reply.substr(0, 300);
    EXPECT_EQ(reply.find("HTTP/2"), std::string::npos);
    EXPECT_EQ(SetMembers(agent.SetName()), baseline);
    EXPECT_EQ(TemporarySets(), std::vector<std::string>{});
  }
  // The agent still serves after all of them.
  EXPECT_EQ(agent.Get("/allowed-ip/").status, 200);
}

// RFC 9112 requires a server to accept the absolute form of a target; the
// agent routes it exactly as the path it carries, whatever the authority.
TEST(Malformed, AbsoluteFormRoutesLikeOriginForm) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent;
  agent.WaitReady();
  struct Row {
    std::string request;
    int status;
  } rows[] = {
      {"POST http://elsewhere:1/allowed-ip/ HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: "
       "8\r\n\r\n10.7.0.1",
       204},
      {"GET http://a/allowed-ip/10.7.0.1 HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nConnection: close\r\n\r\n",
       200},
      {"GET http://a/nowhere HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nConnection: close\r\n\r\n", 404},
      {"POST http://a/allowed-ip/ HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n10.7.0.2", 401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    std::string reply = RawExchange(agent.Port(), row.request);
    EXPECT_EQ(StatusCodes(reply), std::vector<int>{row.status}) << reply;
  }
  EXPECT_EQ(SetMembers(agent.SetName()), std::vector<std::string>{"10.7.0.1"});
}

// HTTP/2 in every form a client may try over plain TCP: no 101, no HTTP/2
// frame in the answer; an upgrade request is served as HTTP/1.1.
TEST(Http2, NeverUpgradedNorAnsweredInHttp2) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent;
  agent.WaitReady();
  // The client preface followed by an empty SETTINGS frame.
  const std::string settings = "\x00\x00\x00\x04\x00\x00\x00\x00\x00"s;
  std::string reply = RawExchange(agent.Port(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings);
  EXPECT_EQ(StatusCodes(reply), std::vector<int>{400}) << reply;

  reply = RawExchange(
      agent.Port(),
      "GET /allowed-ip/ HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nConnection: Upgrade, HTTP2-Settings\r\n"
      "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n");
  EXPECT_EQ(StatusCodes(reply), std::vector<int>{200}) << reply;
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_EQ(reply.find("Upgrade"), std::string::npos) << reply;

  // curl's own attempts, prior knowledge and upgrade.
  const std::string url = "http://127.0.0.1:" + std::to_string(agent.Port()) + "/allowed-ip/";
  std::string out =
      Sh("curl -s -o /dev/null -w '%{http_code} %{http_version}' --http2-prior-knowledge -H 'X-Api-Key: k' " +
             url + " 2>&1",
         true);
  EXPECT_EQ(out.find(" 2"), std::string::npos) << out;
  out = Sh("curl -s -o /dev/null -w '%{http_code} %{http_version}' --http2 -H 'X-Api-Key: k' " + url, true);
  EXPECT_EQ(out, "200 1.1");
}

}  // namespace
