// The checks on a request head before any chain runs, on heads as Beast's
// parser takes them from the wire.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "engine/refusals.hpp"
#include "support/table.hpp"

namespace {

namespace http = boost::beast::http;

// Checks two functions directly, with no server or socket. A head from the first table goes
// through Beast's request parser in memory, and refusal() then gives either a status or nothing,
// which means the request may go on. The second table hands a method and a raw target to
// splitTarget(), which gives a path and a query or refuses. The rows also fix which check wins
// when a head breaks several rules.
struct RefusalCase {
  const char* name;
  std::string head;
  std::optional<int> status;  // none: the request goes on
};
PRINT_TABLE_ROW_AS(RefusalCase, name)

class HeadRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(HeadRefusalTest, RefusesWithTheStatusOrLetsThrough) {
  const RefusalCase& tc = GetParam();
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  // A head that Beast itself rejects would never reach refusal(), so such a row is a mistake in
  // the table and stops the test here.
  parser.put(boost::asio::buffer(tc.head), ec);
  ASSERT_FALSE(ec) << "Beast refuses the head itself: " << ec.message();
  // The parser's message is only worth judging once the blank line has been seen; a row lacking
  // its last "\r\n" fails here.
  ASSERT_TRUE(parser.is_header_done());
  auto status = engine::detail::refusal(parser.get());
  // The status is turned into an int so that it compares with the table, and "no refusal" stays
  // distinct from any number.
  EXPECT_EQ(status ? std::optional<int>(static_cast<int>(*status)) : std::nullopt, tc.status);
}

// Host is judged first, then the transfer coding, then Expect, as the last two rows show by
// breaking two rules each. "gzip, chunked" has a known end but an unknown coding, hence 501;
// "gzip" alone or "chunked, gzip" leaves the end of the body unknown, hence 400. An empty Host
// counts as present, and HTTP/1.0 may omit the field but not repeat it.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadRefusalTest,
    ::testing::Values(
        RefusalCase{"PlainGet", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        RefusalCase{"Http10NeedsNoHost", "GET / HTTP/1.0\r\n\r\n", std::nullopt},
        RefusalCase{"EmptyHost", "GET / HTTP/1.1\r\nHost:\r\n\r\n", std::nullopt},
        RefusalCase{"HostWithPortAndIpv6", "GET / HTTP/1.1\r\nHost: [::1]:8096\r\n\r\n", std::nullopt},
        RefusalCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n", 400},
        RefusalCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        RefusalCase{"TwoHostsInHttp10", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", 400},
        RefusalCase{"HostWithABlank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        RefusalCase{"HostWithASlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        RefusalCase{"HostWithAByteOver127", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", 400},
        RefusalCase{"Chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
                    std::nullopt},
        RefusalCase{"ChunkedInCapitals", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
                    std::nullopt},
        RefusalCase{"EmptyListElements",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , chunked ,\r\n\r\n", std::nullopt},
        RefusalCase{"UnknownCodingBeforeChunked",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        RefusalCase{"ChunkedNotLast",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        RefusalCase{"OnlyAnUnknownCoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                    400},
        RefusalCase{"ChunkedTwice",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
        RefusalCase{"UnknownCodingWithLength",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n",
                    400},
        RefusalCase{"ExpectContinue", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n",
                    std::nullopt},
        RefusalCase{"ExpectContinueInCapitals", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue \r\n\r\n",
                    std::nullopt},
        RefusalCase{"UnknownExpectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", 417},
        RefusalCase{"HostBeforeExpectation", "GET / HTTP/1.1\r\nExpect: magic\r\n\r\n", 400},
        RefusalCase{"FramingBeforeExpectation",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\nExpect: magic\r\n\r\n",
                    501}),
    [](const auto& p) { return std::string(p.param.name); });

struct TargetCase {
  const char* name;
  const char* method;
  const char* target;
  std::optional<std::pair<std::string, std::string>> split;  // path and query; none: refused
};
PRINT_TABLE_ROW_AS(TargetCase, name)

class TargetSplitTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetSplitTest, SplitsPathAndQueryOrRefuses) {
  const TargetCase& tc = GetParam();
  auto target = engine::detail::splitTarget(tc.method, tc.target);
  // Both sides must agree on refusal before either is dereferenced below.
  ASSERT_EQ(target.has_value(), tc.split.has_value());
  // A refused target has no path or query to compare.
  if (!target) return;
  EXPECT_EQ(target->path, tc.split->first);
  EXPECT_EQ(target->query, tc.split->second);
}

using Split = std::pair<std::string, std::string>;

INSTANTIATE_TEST_SUITE_P(
    Targets, TargetSplitTest,
    ::testing::Values(TargetCase{"OriginPath", "GET", "/a/b?x=1&y", Split{"/a/b", "x=1&y"}},
                      TargetCase{"EmptyQuery", "GET", "/a?", Split{"/a", ""}},
                      TargetCase{"Asterisk", "OPTIONS", "*", Split{"*", ""}},
                      TargetCase{"AbsoluteUrl", "GET", "http://h:1/p/q?x", Split{"/p/q", "x"}},
                      TargetCase{"AbsoluteUrlWithoutPath", "GET", "http://h:1", Split{"", ""}},
                      TargetCase{"OpaqueUrl", "GET", "urn:x:y", Split{"", ""}},
                      TargetCase{"ConnectAuthority", "CONNECT", "h:443", Split{"", ""}},
                      TargetCase{"ConnectPath", "CONNECT", "/p?x", Split{"/p", "x"}},
                      TargetCase{"BareWord", "GET", "ran", std::nullopt},
                      TargetCase{"SchemeStartingWithADigit", "GET", "1http://h/", std::nullopt},
                      TargetCase{"AuthorityWithoutConnect", "GET", "h:443", Split{"", ""}},
                      TargetCase{"SchemeWithABadByte", "GET", "ht_tp://h/", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
