#include "text/validate.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace {

// Why a text is no address, and the rest of the input from the offending
// character or field when the reason points at one.
struct ParseFailure {
  std::string_view reason;
  std::optional<std::string_view> at;
};

ParseFailure Fail(std::string_view reason) { return {reason, std::nullopt}; }
ParseFailure FailAt(std::string_view reason, std::string_view at) { return {reason, at}; }

// Four decimal fields, read from left to right; the first broken rule wins.
std::optional<ParseFailure> parseIpv4Fields(std::string_view s) {
  int value = 0;
  int digits = 0;
  int dots = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return Fail("IPv4 field has octet with leading zero");
      value = value * 10 + (c - '0');
      ++digits;
      if (value > 255) return Fail("IPv4 field has value >255");
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return FailAt("IPv4 field must have at least one digit", s.substr(i));
      }
      if (dots == 3) return Fail("IPv4 address too long");
      ++dots;
      value = 0;
      digits = 0;
    } else {
      return FailAt("unexpected character", s.substr(i));
    }
  }
  if (dots < 3) return Fail("IPv4 address too short");
  return std::nullopt;
}

// Colon-separated hex fields with at most one "::", an optional dotted IPv4
// part in place of the last two fields, and an optional non-empty zone.
// Positions of field-level faults point at the start of the field.
std::optional<ParseFailure> parseIpv6(std::string_view in) {
  std::string_view s = in;
  if (const auto percent = s.find('%'); percent != std::string_view::npos) {
    if (percent + 1 == s.size()) return Fail("zone must be a non-empty string");
    s = s.substr(0, percent);
  }

  int filled = 0;  // bytes of the 16-byte address produced so far
  bool ellipsis = false;
  if (s.starts_with("::")) {
    ellipsis = true;
    s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
  }

  while (filled < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int digit = ascii::HexValue(s[off]);
      if (digit < 0) break;
      acc = (acc << 4) + static_cast<std::uint32_t>(digit);
      if (acc > 0xFFFF) return FailAt("IPv6 field has value >=2^16", s);
    }
    if (off == 0) return FailAt("each colon-separated field must have at least one digit", s);

    if (off < s.size() && s[off] == '.') {
      if (!ellipsis && filled != 12) {
        return FailAt("embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (filled + 4 > 16) {
        return FailAt("too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      // The zone was split off above, so the IPv4 part runs to its end.
      if (auto failure = parseIpv4Fields(s)) return failure;
      s = {};
      filled += 4;
      break;
    }

    filled += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return FailAt("unexpected character, want colon", s);
    if (s.size() == 1) return FailAt("colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis) return FailAt("multiple :: in address", s);
      ellipsis = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  if (!s.empty()) return FailAt("trailing garbage after address", s);
  if (filled < 16 && !ellipsis) return Fail("address string too short");
  if (filled == 16 && ellipsis) return Fail("the :: must expand to at least one field of zeros");
  return std::nullopt;
}

std::string parseErrorLine(std::string_view in, const ParseFailure& failure) {
  std::string line = "ParseAddr(" + text::Quote(in) + "): ";
  line += failure.reason;
  if (failure.at) line += " (at " + text::Quote(*failure.at) + ")";
  return line;
}

}  // namespace

Result<IpFamily> parseIpAddress(std::string_view addrS) {
  std::optional<ParseFailure> failure = Fail("unable to parse IP");
  IpFamily family = IpFamily::V6;
  for (const char c : addrS) {
    if (c == '.') {
      failure = parseIpv4Fields(addrS);
      family = IpFamily::V4;
      break;
    }
    if (c == ':') {
      failure = parseIpv6(addrS);
      break;
    }
    if (c == '%') {
      failure = Fail("missing IPv6 address");
      break;
    }
  }
  if (!failure) return family;
  return Failure(parseErrorLine(addrS, *failure));
}

bool validateIpv4(std::string_view addrS) {
  const Result<IpFamily> parsed = parseIpAddress(addrS);
  if (!parsed) WriteErr(parsed.error().Text() + "\n");
  return parsed == IpFamily::V4;
}

std::expected<IpAddress, AddressRefused> parseAllowedIp(std::string_view addrS, bool ipv6) {
  const auto refused = [](std::optional<std::string> line = std::nullopt) {
    return std::unexpected(AddressRefused{std::move(line)});
  };
  const Result<IpFamily> parsed = parseIpAddress(addrS);
  if (!parsed) return refused(parsed.error().Text());
  const std::string text(addrS);
  IpAddress address{*parsed, text, {}};
  if (*parsed == IpFamily::V4) {
    // The grammar above has already held the text to four decimal fields.
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) != 1) return refused();
    return address;
  }
  // A zone names a link, not a host; brackets and prefixes are never a
  // host's address. Refused like every IPv6 address with IPv6 off.
  if (!ipv6 || addrS.find_first_of("%[]/") != std::string_view::npos) return refused();
  in6_addr bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), &bytes) != 1) {
    // The grammar above lets a field have leading zeros past four digits.
    return refused(parseErrorLine(addrS, Fail("each colon-separated field must have at most 4 hex digits")));
  }
  if (IN6_IS_ADDR_V4MAPPED(&bytes)) return refused();
  char canonical[INET6_ADDRSTRLEN];
  // Cannot fail: the buffer holds the longest form.
  ::inet_ntop(AF_INET6, &bytes, canonical, sizeof canonical);
  address.text = canonical;
  std::memcpy(address.bytes.data(), &bytes, sizeof bytes);
  return address;
}

std::optional<IpAddress> validateIp(std::string_view addrS, bool ipv6) {
  auto parsed = parseAllowedIp(addrS, ipv6);
  if (parsed) return std::move(*parsed);
  if (parsed.error().parseError) WriteErr(*parsed.error().parseError + "\n");
  return std::nullopt;
}
