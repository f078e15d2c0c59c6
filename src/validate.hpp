// Checking caller-supplied address text: only a dotted-decimal IPv4 address
// is accepted, and text that is no address at all gets a parse-error line.
#pragma once

#include <string>
#include <string_view>

// True only for a dotted-decimal IPv4 address; prints the parse-error line on
// standard error when the text is no address at all (IPv6 text is refused
// without a line).
bool validateIpv4(std::string_view addrS);

// The parse result without printing, for reuse and tests. When !ok, error is
// the whole parse-error line without the final line feed.
struct IpParse {
  bool ok;
  bool isIpv4;
  std::string error;
};
IpParse parseIpAddress(std::string_view addrS);
