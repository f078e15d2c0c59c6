/*
 * Turns the two ends of a connection into text: the peer from the address the caller passes, the
 * local end by asking the socket. addressOf converts either kind of IP address to a host and port,
 * and endpointText joins them. An end whose address cannot be had is left unset.
 */
#include "engine/endpoints.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fmt/format.h>

namespace engine::detail {

namespace {

struct Address {
  std::string host;  // an IPv6 zone included
  std::uint16_t port = 0;
  bool zoned = false;
};

Address addressOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
  }
  // Any other family gives an empty host and port 0, which endpointText would write as ":0".
  if (ss.ss_family != AF_INET6) return {};
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    // A dual-stack listener sees IPv4 peers this way; they are IPv4 peers.
    ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    return {text, ntohs(a.sin6_port)};
  }
  ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  Address out{text, ntohs(a.sin6_port)};
  // The zone is the interface's name, or its index when the name cannot be found: "fe80::1%eth0"
  // or "fe80::1%2".
  if (a.sin6_scope_id != 0) {
    out.zoned = true;
    char name[IF_NAMESIZE] = {};
    out.host += '%';
    out.host += ::if_indextoname(a.sin6_scope_id, name) != nullptr ? std::string(name)
                                                                   : std::to_string(a.sin6_scope_id);
  }
  return out;
}

}  // namespace

Endpoints describeEndpoints(int fd, const sockaddr_storage& peer, socklen_t peerLength) {
  Endpoints e;
  if (peerLength > 0) {
    Address remote = addressOf(peer);
    e.remote = endpointText(remote.host, remote.port);
    // Must come before the move below, which empties remote.host. A zoned host leaves clientIp
    // unset.
    if (!remote.zoned) e.clientIp = remote.host;  // inet_ntop's text is already canonical
    e.peerHost = std::move(remote.host);
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
    const Address address = addressOf(local);
    e.local = endpointText(address.host, address.port);
  }
  return e;
}

std::string endpointText(std::string_view host, std::uint16_t port) {
  // A colon marks an IPv6 host, bracketed so that the port stays distinct: "::1" with port 80
  // gives "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace engine::detail
