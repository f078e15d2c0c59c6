/*
 * Picks a proxy by ruling out direct targets first: local hosts, then schemes without a proxy
 * variable set, then hosts matched by the exclusion list. The host is stripped of brackets and
 * lower-cased once at the entry point, and the matching helpers rely on that form. Addresses are
 * compared as 16 bytes and names as text; no name is ever resolved, so an address entry cannot
 * match a host given by name. Nothing is cached, so each call reads the environment again.
 */
#include "sync/proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "text/ascii.hpp"

namespace websync {

namespace {

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// IPv4 addresses are held in their IPv4-mapped IPv6 form so that one
// comparison serves both families.
std::optional<in6_addr> parseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not guarantee, hence the copy.
  const std::string host(withoutBrackets(text));
  in6_addr out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &v4, sizeof v4);
    return out;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &out) == 1) return out;
  return std::nullopt;
}

bool isV4Mapped(const in6_addr& ip) {
  static constexpr std::array<unsigned char, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix.begin(), prefix.end(), ip.s6_addr);
}

bool isLoopback(const in6_addr& ip) {
  if (isV4Mapped(ip)) return ip.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&ip);
}

bool inPrefix(const in6_addr& ip, const in6_addr& net, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // The mask keeps the top bits of a partly covered byte: with 12 bits, byte 0 uses 0xff and
    // byte 1 uses 0xf0.
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((ip.s6_addr[i] & mask) != (net.s6_addr[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool cidrMatches(std::string_view entry, const std::optional<in6_addr>& hostIp) {
  const std::size_t slash = entry.find('/');
  const auto net = parseIp(entry.substr(0, slash));
  const std::string bitsText(entry.substr(slash + 1));
  if (!net || !hostIp || bitsText.empty() ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // An overlong number saturates at the maximum of unsigned long, so the limit check still rejects
  // it.
  const unsigned long given = std::strtoul(bitsText.c_str(), nullptr, 10);
  const unsigned long limit = isV4Mapped(*net) ? 32 : 128;
  if (given > limit) return false;
  const auto bits = static_cast<unsigned>(given + (isV4Mapped(*net) ? 96 : 0));
  return inPrefix(*hostIp, *net, bits);
}

// One NO_PROXY entry (lower case, trimmed) against the target. Entries are
// "*", an address, an address prefix "net/bits", or a domain ("example.com"
// matches it and its subdomains, ".example.com" and "*.example.com" only the
// subdomains); an address or domain may carry ":port" to match that port only.
bool noProxyEntryMatches(std::string_view entry, std::string_view host, const std::optional<in6_addr>& hostIp,
                         std::string_view port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return cidrMatches(entry, hostIp);

  std::string_view name = entry;
  std::string_view entryPort;
  if (entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const std::size_t colon = entry.find(':');
    name = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  if (!entryPort.empty() && entryPort != port) return false;

  // Comparing bytes makes different spellings of one IPv6 address equal.
  if (const auto ip = parseIp(name)) return hostIp && std::memcmp(&*ip, &*hostIp, sizeof(in6_addr)) == 0;

  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) return host.size() > name.size() && host.ends_with(name);
  // The dot check keeps "example.com" from matching "badexample.com".
  return host == name ||
         (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

bool noProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  const auto hostIp = parseIp(host);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry = ascii::ToLower(ascii::TrimBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Blank items, as in "a,,b", are skipped.
    if (!entry.empty() && noProxyEntryMatches(entry, host, hostIp, port)) return true;
  }
  return false;
}

}  // namespace

std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string proxyForTarget(std::string_view scheme, std::string_view host, std::string_view port) {
  const std::string name = ascii::ToLower(withoutBrackets(host));
  if (name == "localhost") return {};
  if (const auto ip = parseIp(name); ip && isLoopback(*ip)) return {};
  const std::string kind = ascii::ToLower(scheme);
  std::string proxy;
  if (kind == "http") proxy = firstEnv({"HTTP_PROXY", "http_proxy"});
  if (kind == "https") proxy = firstEnv({"HTTPS_PROXY", "https_proxy"});
  // Any scheme other than http or https leaves the proxy empty and so goes direct.
  if (proxy.empty() || noProxyMatches(firstEnv({"NO_PROXY", "no_proxy"}), name, port)) return {};
  return proxy;
}

}  // namespace websync
