// The address a server listens on, from its "host:port" text: the checks and
// error texts of a Go listener ("listen tcp: address …: missing port in
// address"), service names for ports, and the address as bound for messages.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "util.hpp"

namespace engine::detail {

struct Bound {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool wildcard = false;  // every local address: "" as the host
  std::uint16_t port = 0;
};

// "host:port" (an IPv6 host in brackets) as the address to bind: every local
// address for an empty host, else the host's first IPv4 address, or its
// first address of any kind; port 0 or empty for any free port.
[[nodiscard]] Result<Bound> ResolveListenAddress(const std::string& address);

// The wildcard address of IPv4 alone, for a host without IPv6.
void FallBackToIpv4(Bound& bound);

// As bound, for error texts: "127.0.0.1:8096", "[::1]:8096", ":8096".
std::string BoundText(const Bound& bound, std::uint16_t port);

}  // namespace engine::detail
