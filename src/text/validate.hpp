// Checking caller-supplied address text: a dotted-decimal IPv4 address (and,
// with IPv6 on, a plain IPv6 address) is accepted, and text that is no
// address at all gets a parse-error line.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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

// An address the agent takes, parsed once: its family, its text as the tool
// gets it (IPv4 as received, which has one spelling only; IPv6 in the RFC 5952
// form) and its bytes in network order, as the kernel keys it.
struct IpAddress {
  IpFamily family;
  std::string text;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4

  // The address's own bytes: 4 or 16.
  std::span<const std::uint8_t> Bytes() const { return {bytes.data(), family == IpFamily::V4 ? 4u : 16u}; }
};

// Why a text is not an address the agent takes: the parse-error line
// (without its line feed) when the text is no address at all; none for an
// address of a kind the agent refuses (IPv6 with IPv6 off, a zone...).
struct AddressRefused {
  std::optional<std::string> parseError;
};

// The address in addrS, if the agent takes it. With ipv6 off, exactly the
// IPv4 addresses that validateIpv4 accepts. With it on, IPv6 text as RFC 4291
// writes it too, but never with a zone, brackets or a prefix, nor an
// IPv4-mapped address (that host belongs in the IPv4 set).
[[nodiscard]] std::expected<IpAddress, AddressRefused> parseAllowedIp(std::string_view addrS, bool ipv6);

// parseAllowedIp that prints the parse-error line, if any, on standard error
// as validateIpv4 does; with ipv6 off its answer is validateIpv4's.
std::optional<IpAddress> validateIp(std::string_view addrS, bool ipv6);
