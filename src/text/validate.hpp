// Checking caller-supplied address text: a dotted-decimal IPv4 address (and,
// with IPv6 on, a plain IPv6 address) is accepted, and text that is no
// address at all gets a parse-error line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util.hpp"

// True only for a dotted-decimal IPv4 address; prints the parse-error line on
// standard error when the text is no address at all (IPv6 text is refused
// without a line).
bool validateIpv4(std::string_view addrS);

enum class IpFamily { V4, V6 };

// The same parse without printing: the family of an address, or an error
// whose text is the whole parse-error line without its line feed.
[[nodiscard]] Result<IpFamily> parseIpAddress(std::string_view addrS);

// An address the agent takes: its family and its text as the tool gets it
// (IPv4 as received, IPv6 in the RFC 5952 form).
struct IpAddress {
  IpFamily family;
  std::string text;
};

// The address in addrS, if the agent takes it. With ipv6 off, exactly the
// IPv4 addresses that validateIpv4 accepts. With it on, IPv6 text as RFC 4291
// writes it too, but never with a zone, brackets or a prefix, nor an
// IPv4-mapped address (that host belongs in the IPv4 set). The error's text
// is the parse-error line without its line feed, or empty for an address
// refused without one.
[[nodiscard]] Result<IpAddress> parseAllowedIp(std::string_view addrS, bool ipv6);

// parseAllowedIp that prints the parse-error line, if any, on standard error
// as validateIpv4 does; with ipv6 off its answer is validateIpv4's.
std::optional<IpAddress> validateIp(std::string_view addrS, bool ipv6);
