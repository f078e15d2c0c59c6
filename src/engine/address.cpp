/*
 * Turns listen text into a socket address in three steps, each run only when the one before
 * succeeded: split host from port, make the port a number, resolve the host. Malformed host and
 * port text therefore fails before the host lookup, which may block. The result holds the port
 * twice, in network order inside the socket address and in host order beside it; the IPv4 fallback
 * rebuilds the address from the second.
 */
#include "engine/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "engine/endpoints.hpp"

namespace engine::detail {

namespace {

Error listenError(std::string_view address, std::string_view why) {
  return Error(fmt::format("listen tcp: address {}: {}", address, why));
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" split at the last colon; an IPv6 host must be in brackets.
[[nodiscard]] Result<HostPort> splitHostPort(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Failure(listenError(address, "missing port in address"));
  HostPort out;
  // Where the stray-bracket searches below start: 0 for a plain host, just past the matched '['
  // and ']' for a bracketed one.
  std::size_t j = 0;
  std::size_t k = 0;
  if (address[0] == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string::npos) return Failure(listenError(address, "missing ']' in address"));
    if (end + 1 == address.size()) return Failure(listenError(address, "missing port in address"));
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons,
    // "[::1]80" lacks a port. The check above keeps end + 1 in range.
    if (end + 1 != colon) {
      return Failure(listenError(
          address, address[end + 1] == ':' ? "too many colons in address" : "missing port in address"));
    }
    out.host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    out.host = address.substr(0, colon);
    if (out.host.find(':') != std::string::npos)
      return Failure(listenError(address, "too many colons in address"));
  }
  if (address.find('[', j) != std::string::npos)
    return Failure(listenError(address, "unexpected '[' in address"));
  if (address.find(']', k) != std::string::npos)
    return Failure(listenError(address, "unexpected ']' in address"));
  out.port = address.substr(colon + 1);
  return out;
}

// An empty port gives 0, digits alone are a number, and anything else, "-1" included, is looked up
// as a TCP service name.
[[nodiscard]] Result<std::uint16_t> parsePort(const std::string& address, const std::string& port) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Tested after every digit, so value can't overflow however long the text: "65536" fails at
      // its last digit, while "00080" passes as 80.
      if (value > 65535) return Failure(listenError(address, "invalid port"));
    }
    return static_cast<std::uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return Failure(Error(fmt::format("listen tcp: lookup tcp/{}: unknown port", port)));
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// The address to bind: every local address for an empty host, else the
// host's first IPv4 address, or its first address of any kind.
[[nodiscard]] Result<Bound> resolveHost(const std::string& host, std::uint16_t port) {
  Bound out;
  if (host.empty()) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out.address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    out.length = sizeof a;
    out.wildcard = true;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Failure(Error(fmt::format("listen tcp: lookup {}: {}", host, why)));
  }
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  // Copied before the list is freed, since pick points into it. The lookup was given no service,
  // so the port is filled in afterwards.
  std::memcpy(&out.address, pick->ai_addr, pick->ai_addrlen);
  out.length = pick->ai_addrlen;
  ::freeaddrinfo(found);
  if (out.address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(out.address).sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6&>(out.address).sin6_port = htons(port);
  }
  return out;
}

}  // namespace

std::string BoundText(const Bound& bound, std::uint16_t port) {
  if (bound.wildcard) return fmt::format(":{}", port);
  // As bound, not as a peer is shown: a mapped address stays IPv6, a zone is left out.
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(bound.address).sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(bound.address).sin6_addr, text, sizeof text);
  }
  return endpointText(text, port);
}

Result<Bound> ResolveListenAddress(const std::string& address) {
  auto hostPort = splitHostPort(address);
  if (!hostPort) return Failure(hostPort.error());
  auto port = parsePort(address, hostPort->port);
  if (!port) return Failure(port.error());
  auto bound = resolveHost(hostPort->host, *port);
  if (!bound) return Failure(bound.error());
  // Kept in host order for FallBackToIpv4, which wipes the port stored in the address.
  bound->port = *port;
  return bound;
}

// Discards whatever host was resolved, so it suits only a wildcard Bound. The wildcard flag and
// port stay as they were, and length shrinks to match the smaller address type.
void FallBackToIpv4(Bound& bound) {
  auto& a = reinterpret_cast<sockaddr_in&>(bound.address);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(bound.port);
  bound.length = sizeof a;
}

}  // namespace engine::detail
