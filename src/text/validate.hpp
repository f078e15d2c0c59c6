// Checking caller-supplied address text: only a dotted-decimal IPv4 address
// is accepted, and text that is no address at all gets a parse-error line.
#pragma once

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
