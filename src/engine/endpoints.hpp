// The two ends of a connection as texts: for the access log's client
// address, the key check's peer, and error texts ("127.0.0.1:8096",
// "[::1]:40000").
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace engine::detail {

// The addresses of both ends, taken once when the connection starts.
struct Endpoints {
  std::string local;     // "127.0.0.1:8096", for error texts
  std::string remote;    // "[::1]:40000"
  std::string peerHost;  // "::1", "fe80::1%eth0"
  std::string clientIp;  // canonical, "" when peerHost does not parse
};

// Endpoints of a socket whose peer address is known.
Endpoints describeEndpoints(int fd, const sockaddr_storage& peer, socklen_t peerLength);

// "host:port", or "[host]:port" for a host with a colon (IPv6).
std::string endpointText(std::string_view host, std::uint16_t port);

}  // namespace engine::detail
