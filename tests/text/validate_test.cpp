#include "text/validate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "support/capture.hpp"

namespace {

// What validateIpv4 prints on standard error, test by test.
class CapturedStderr : public testing::Test {
 protected:
  std::string Take() { return err_.Take(); }

 private:
  CapturedFd err_{2};
};

TEST_F(CapturedStderr, AcceptsDottedDecimalSilently) {
  for (const char* in : {"10.0.0.1", "0.0.0.0", "255.255.255.255", "1.2.3.4", "192.168.100.200"}) {
    EXPECT_TRUE(validateIpv4(in)) << in;
    EXPECT_EQ(Take(), "") << in;
    EXPECT_EQ(parseIpAddress(in), IpFamily::V4) << in;
  }
}

TEST_F(CapturedStderr, RefusesIpv6Silently) {
  for (const char* in : {"::1", "::", "::ffff:10.0.0.1", "fe80::1%eth0", "fe80::1%%", "1:2:3:4:5:6:7:8",
                         "2001:DB8::aBc:1", "1:2:3:4:5:6:1.2.3.4", "::1.2.3.4",
                         "1:2:3:4:5:6:7::", "::1:2:3:4:5:6:7", "::0001", "::ffff:10.0.0.1%eth0"}) {
    EXPECT_FALSE(validateIpv4(in)) << in;
    EXPECT_EQ(Take(), "") << in;
    EXPECT_EQ(parseIpAddress(in), IpFamily::V6) << in;
  }
}

struct BadCase {
  std::string_view in;
  std::string_view line;  // without the final line feed
};

const BadCase kBadCases[] = {
    // No address family at all.
    {"", R"(ParseAddr(""): unable to parse IP)"},
    {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
    {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
    {"%1.2.3.4", R"(ParseAddr("%1.2.3.4"): missing IPv6 address)"},
    // IPv4, the first broken rule from the left.
    {"010.0.0.1", R"(ParseAddr("010.0.0.1"): IPv4 field has octet with leading zero)"},
    {"10.0.0.00", R"(ParseAddr("10.0.0.00"): IPv4 field has octet with leading zero)"},
    {"10.0.0.256", R"(ParseAddr("10.0.0.256"): IPv4 field has value >255)"},
    {"1000.0.0.1x", R"(ParseAddr("1000.0.0.1x"): IPv4 field has value >255)"},
    {"10..0.1", R"(ParseAddr("10..0.1"): IPv4 field must have at least one digit (at ".0.1"))"},
    {"10.0.0.1.", R"(ParseAddr("10.0.0.1."): IPv4 field must have at least one digit (at "."))"},
    {".10.0.0.1", R"(ParseAddr(".10.0.0.1"): IPv4 field must have at least one digit (at ".10.0.0.1"))"},
    {"10.0.0.1.2", R"(ParseAddr("10.0.0.1.2"): IPv4 address too long)"},
    {"1.2.3.4..", R"(ParseAddr("1.2.3.4.."): IPv4 address too long)"},
    {"10.0.0.1\n", R"(ParseAddr("10.0.0.1\n"): unexpected character (at "\n"))"},
    {"10.0.0.1\r", R"(ParseAddr("10.0.0.1\r"): unexpected character (at "\r"))"},
    {"10.0.0.1 ", R"(ParseAddr("10.0.0.1 "): unexpected character (at " "))"},
    {" 10.0.0.1", R"(ParseAddr(" 10.0.0.1"): unexpected character (at " 10.0.0.1"))"},
    {"+1.0.0.1", R"(ParseAddr("+1.0.0.1"): unexpected character (at "+1.0.0.1"))"},
    {"10.0.0.1:80", R"(ParseAddr("10.0.0.1:80"): unexpected character (at ":80"))"},
    {"10.0.0.1%eth0", R"(ParseAddr("10.0.0.1%eth0"): unexpected character (at "%eth0"))"},
    {"1.2.3.\xff", R"(ParseAddr("1.2.3.\xff"): unexpected character (at "\xff"))"},
    {"10.0.0", R"(ParseAddr("10.0.0"): IPv4 address too short)"},
    {"10.", R"(ParseAddr("10."): IPv4 field must have at least one digit (at "."))"},
    // IPv6.
    {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
    {"1:2", R"(ParseAddr("1:2"): address string too short)"},
    {"1:2:3:4:5:6:7:8::",
     R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
    {"::1:2:3:4:5:6:7:8",
     R"(ParseAddr("::1:2:3:4:5:6:7:8"): the :: must expand to at least one field of zeros)"},
    {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
    {"::10000", R"(ParseAddr("::10000"): IPv6 field has value >=2^16 (at "10000"))"},
    {"1:2:3:4:5:1.2.3.4",
     R"(ParseAddr("1:2:3:4:5:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
    {"1:2:3:4:5:6:7::1.2.3.4",
     R"(ParseAddr("1:2:3:4:5:6:7::1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
    {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
    {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
    {"::1x", R"(ParseAddr("::1x"): unexpected character, want colon (at "x"))"},
    {"::1 %eth0", R"(ParseAddr("::1 %eth0"): unexpected character, want colon (at " "))"},
    {":1", R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
    {"1:2:::3", R"(ParseAddr("1:2:::3"): each colon-separated field must have at least one digit (at ":3"))"},
    // A bad embedded IPv4 part gives the IPv4 reason; its position ends before the zone.
    {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
    {"::ffff:1.2.3.04", R"(ParseAddr("::ffff:1.2.3.04"): IPv4 field has octet with leading zero)"},
    {"::ffff:1.2.3.x%eth0", R"(ParseAddr("::ffff:1.2.3.x%eth0"): unexpected character (at "x"))"},
    {"::ffff:1..2.3", R"(ParseAddr("::ffff:1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
};

TEST_F(CapturedStderr, PrintsOneParseErrorLinePerRefusal) {
  for (const auto& c : kBadCases) {
    EXPECT_FALSE(validateIpv4(c.in)) << c.in;
    EXPECT_EQ(Take(), std::string(c.line) + "\n") << c.in;
    const Result<IpFamily> parsed = parseIpAddress(c.in);
    ASSERT_FALSE(parsed) << c.in;
    EXPECT_EQ(parsed.error().Text(), c.line);
  }
}

// What each route takes, with IPv6 off and on: the text the tool gets, or a
// refusal with or without a parse-error line.
struct AllowedCase {
  std::string_view in;
  bool ipv6;
  std::optional<std::string_view> taken;  // the family follows from the text
  bool parseErrorLine = false;
};

const AllowedCase kAllowedCases[] = {
    // IPv6 off: exactly validateIpv4's answers, the text unchanged.
    {"10.0.0.1", false, "10.0.0.1"},
    {"2001:db8::1", false, std::nullopt},
    {"::ffff:10.0.0.1", false, std::nullopt},
    {"010.0.0.1", false, std::nullopt, true},
    // IPv6 on: IPv4 as before.
    {"10.0.0.1", true, "10.0.0.1"},
    {"10.0.0.256", true, std::nullopt, true},
    // RFC 4291 text in, RFC 5952 text out: lower case, leading zeros dropped,
    // the longest run of zero fields (the first of equal ones) as "::", and
    // a single zero field never shortened.
    {"2001:DB8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1"},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", true, "2001:db8::1"},
    {"2001:db8:0:1:1:1:1:1", true, "2001:db8:0:1:1:1:1:1"},
    {"2001:0:0:1:0:0:0:1", true, "2001:0:0:1::1"},
    {"::1", true, "::1"},
    {"::", true, "::"},
    {"fe80::1", true, "fe80::1"},
    {"1:2:3:4:5:6:1.2.3.4", true, "1:2:3:4:5:6:102:304"},
    {"64:ff9b::192.0.2.33", true, "64:ff9b::c000:221"},
    // Refused with the route's warning only: a zone, an IPv4-mapped address
    // (that host belongs in the IPv4 set).
    {"fe80::1%eth0", true, std::nullopt},
    {"::ffff:10.0.0.1", true, std::nullopt},
    {"::FFFF:0a00:0001", true, std::nullopt},
    // No address at all: brackets, a prefix, five digits in a field.
    {"[2001:db8::1]", true, std::nullopt, true},
    {"2001:db8::1]", true, std::nullopt, true},
    {"2001:db8::/64", true, std::nullopt, true},
    {"2001:db8::1/128", true, std::nullopt, true},
    {"::00001", true, std::nullopt, true},
    {"2001:db8::1\n", true, std::nullopt, true},
};

TEST_F(CapturedStderr, TakesTheAddressesOfItsFamilies) {
  for (const auto& c : kAllowedCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.in << "\" with IPv6 " << (c.ipv6 ? "on" : "off"));
    const auto taken = validateIp(c.in, c.ipv6);
    const std::string printed = Take();
    ASSERT_EQ(taken.has_value(), c.taken.has_value());
    if (taken) {
      EXPECT_EQ(taken->text, *c.taken);
      EXPECT_EQ(taken->family, c.taken->find(':') == std::string_view::npos ? IpFamily::V4 : IpFamily::V6);
      EXPECT_EQ(printed, "");
      std::array<std::uint8_t, 16> bytes{};
      ASSERT_EQ(::inet_pton(taken->family == IpFamily::V4 ? AF_INET : AF_INET6, taken->text.c_str(), bytes.data()), 1);
      EXPECT_EQ(taken->bytes, bytes);
      EXPECT_EQ(taken->Bytes().size(), taken->family == IpFamily::V4 ? 4u : 16u);
    } else {
      EXPECT_EQ(printed.starts_with("ParseAddr("), c.parseErrorLine) << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), c.parseErrorLine ? 1 : 0) << printed;
    }
    if (!c.ipv6) {
      EXPECT_EQ(validateIpv4(c.in), taken.has_value());
    }
    Take();
  }
}

}  // namespace
