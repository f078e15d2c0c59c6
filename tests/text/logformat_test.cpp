#include "text/logformat.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/table.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(FormatElapsed, GoDurationText) {
  struct Case {
    nanoseconds in;
    std::string_view out;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {250ns, "250ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2250ms, "2.25s"},
      {1000000001ns, "1.000000001s"},
      {59900ms, "59.9s"},
      {60s, "1m0s"},
      {60500ms, "1m0s"},  // past a minute: truncated to whole seconds
      {90500ms, "1m30s"},
      {1h, "1h0m0s"},
      {3725700ms, "1h2m5s"},
      {100h + 1s, "100h0m1s"},
      {-1500us, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::FormatElapsed(c.in), c.out) << c.in.count() << "ns";
}

// Pins the local time zone with a POSIX rule, so no zone database is needed.
class LocalZone : public testing::Test {
 protected:
  void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // 2026-12-15 13:44:20.75 UTC
  const system_clock::time_point when_ = sys_days{2026y / 12 / 15} + 13h + 44min + 20s + 750ms;

 private:
  std::optional<std::string> saved_ = [] {
    const char* tz = std::getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
  }();
};

TEST_F(LocalZone, LogTimeIsLocal) {
  UseZone("UTC0");
  EXPECT_EQ(text::FormatLogTime(when_), "2026/12/15 - 13:44:20");
  UseZone("XST-9");  // nine hours east: past midnight
  EXPECT_EQ(text::FormatLogTime(when_), "2026/12/15 - 22:44:20");
  UseZone("YST11");  // eleven hours west
  EXPECT_EQ(text::FormatLogTime(when_), "2026/12/15 - 02:44:20");
  EXPECT_EQ(text::FormatLogTime(sys_days{2027y / 1 / 1} + 3h + 4min + 5s), "2026/12/31 - 16:04:05");
}

struct RecordCase {
  const char* name;
  int status;
  nanoseconds elapsed;
  std::string_view clientIp;
  std::string_view method;
  std::string_view path;
  std::string_view rawQuery;
  std::vector<std::string> errors;
  bool colors;
  std::string_view record;
};

const RecordCase kRecordCases[] = {
    {"PlainGetWithQuery",
     200,
     1500us,
     "127.0.0.1",
     "GET",
     "/allowed-ip/",
     "a=1",
     {},
     false,
     "[AGENT] 2026/12/15 - 13:44:20 | 200 |         1.5ms |       127.0.0.1 | GET      "
     "\"/allowed-ip/?a=1\"\n"},
    {"ColouredGet",
     200,
     1500us,
     "127.0.0.1",
     "GET",
     "/allowed-ip/",
     "a=1",
     {},
     true,
     "[AGENT] 2026/12/15 - 13:44:20 |\x1b[97;42m 200 \x1b[0m|         1.5ms |       127.0.0.1 "
     "|\x1b[97;44m GET     \x1b[0m \"/allowed-ip/?a=1\"\n"},
    {"MicroSignTakesOneColumn",
     204,
     1500ns,
     "10.1.2.3",
     "PATCH",
     "/allowed-ip/",
     "",
     {},
     false,
     "[AGENT] 2026/12/15 - 13:44:20 | 204 |         1.5µs |        10.1.2.3 | PATCH    \"/allowed-ip/\"\n"},
    {"EscapedPathStaysOnOneLine",
     404,
     250ns,
     "127.0.0.1",
     "DELETE",
     "/a\"b\\c\nd",
     "",
     {},
     false,
     "[AGENT] 2026/12/15 - 13:44:20 | 404 |         250ns |       127.0.0.1 | DELETE   "
     "\"/a\\\"b\\\\c\\nd\"\n"},
    {"LongIpv6ClientWrittenWhole",
     400,
     90500ms,
     "2001:db8::1234:5678:9abc",
     "OPTIONS",
     "/",
     "",
     {},
     false,
     "[AGENT] 2026/12/15 - 13:44:20 | 400 |         1m30s | 2001:db8::1234:5678:9abc | OPTIONS  \"/\"\n"},
    {"EmptyClientLongMethod",
     500,
     2250ms,
     "",
     "PROPFIND",
     "/x",
     "",
     {},
     false,
     "[AGENT] 2026/12/15 - 13:44:20 | 500 |         2.25s |                 | PROPFIND  \"/x\"\n"},
    {"ErrorLines",
     200,
     1s,
     "127.0.0.1",
     "GET",
     "/ip/10.0.0.1/mac",
     "",
     {"write: broken pipe", "second"},
     false,
     "[AGENT] 2026/12/15 - 13:44:20 | 200 |            1s |       127.0.0.1 | GET      "
     "\"/ip/10.0.0.1/mac\"\nError #01: write: broken pipe\nError #02: second\n"},
    {"ColouredUnknownMethodGetsReset",
     301,
     1s,
     "127.0.0.1",
     "BREW",
     "/",
     "",
     {},
     true,
     "[AGENT] 2026/12/15 - 13:44:20 |\x1b[90;47m 301 \x1b[0m|            1s |       127.0.0.1 "
     "|\x1b[0m BREW    \x1b[0m \"/\"\n"},
};

PRINT_TABLE_ROW_AS(RecordCase, name)

class AccessRecordTable : public LocalZone, public testing::WithParamInterface<RecordCase> {};

TEST_P(AccessRecordTable, LayoutToTheByte) {
  UseZone("UTC0");
  const RecordCase& c = GetParam();
  std::vector<Error> errors;
  for (const auto& e : c.errors) errors.emplace_back(e);
  const text::AccessRecord record{when_,    c.elapsed, c.status,   c.clientIp,
                                  c.method, c.path,    c.rawQuery, errors};
  EXPECT_EQ(text::FormatAccessRecord(record, c.colors), c.record);
}

INSTANTIATE_TEST_SUITE_P(Cases, AccessRecordTable, testing::ValuesIn(kRecordCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The status colours change at each hundred: the rows on both sides of each
// change. Method colours are matched exactly: a lower-case name is no method.
TEST_F(LocalZone, ColourBoundaries) {
  UseZone("UTC0");
  const auto record = [&](int status, std::string_view method) {
    return text::FormatAccessRecord({when_, 1s, status, "127.0.0.1", method, "/", "", {}}, true);
  };
  const std::pair<int, std::string_view> statuses[] = {
      {199, "\x1b[97;41m"}, {200, "\x1b[97;42m"}, {299, "\x1b[97;42m"}, {300, "\x1b[90;47m"},
      {399, "\x1b[90;47m"}, {400, "\x1b[90;43m"}, {499, "\x1b[90;43m"}, {500, "\x1b[97;41m"},
  };
  for (const auto& [status, colour] : statuses) {
    EXPECT_NE(
        record(status, "GET").find("|" + std::string(colour) + " " + std::to_string(status) + " \x1b[0m|"),
        std::string::npos)
        << status;
  }
  EXPECT_TRUE(record(200, "get").ends_with(" |\x1b[0m get     \x1b[0m \"/\"\n")) << record(200, "get");
}

TEST_F(LocalZone, ErrorNumbersKeepGrowing) {
  UseZone("UTC0");
  std::vector<Error> errors;
  for (int k = 1; k <= 100; ++k) errors.emplace_back("e" + std::to_string(k));
  const std::string record = text::FormatAccessRecord({when_, 1s, 200, "", "GET", "/", "", errors}, false);
  EXPECT_NE(record.find("\nError #09: e9\nError #10: e10\n"), std::string::npos);
  EXPECT_TRUE(record.ends_with("\nError #99: e99\nError #100: e100\n"));
}

}  // namespace
