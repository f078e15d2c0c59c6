#include "routes.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "arp/arp.hpp"
#include "checks.hpp"
#include "text/validate.hpp"

void ToJson(text::JsonWriter& w, const allowedIpsResult& r) {
  w.BeginObject();
  w.Key("addresses");
  text::ToJson(w, r.Addresses);
  w.EndObject();
}

void ToJson(text::JsonWriter& w, const macResolutionResult& r) {
  w.BeginObject();
  w.Key("found");
  text::ToJson(w, r.Found);
  w.Key("mac");
  text::ToJson(w, r.Mac);
  w.EndObject();
}

namespace {

// Every error of a handler that it can't answer itself is a fault (500).
template <class T>
T orFail(engine::Context& c, Result<T> result) {
  if (!result) c.Fail(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::string bodyText(engine::Context& c) { return orFail(c, c.ReadBody()); }

// Every "\n" separates: n separators give n+1 lines; nothing is trimmed.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

void listAll(server& s, engine::Context& c) { c.Json(200, allowedIpsResult{orFail(c, s.prodSets.List())}); }

void testOne(server& s, engine::Context& c) {
  const std::string ip(c.Param("ip"));
  const auto address = validateIp(ip, s.prodSets.Ipv6());
  if (!address) return badAddressReply(c, "WARN: bad ip {0} in GET /allowed-ip/{0} from {1}\n", ip);
  c.Json(200, orFail(c, s.prodSets.Has(*address)));
}

void addOne(server& s, engine::Context& c) {
  const std::string ip = bodyText(c);
  const auto address = validateIp(ip, s.prodSets.Ipv6());
  if (!address) return badAddressReply(c, "WARN: bad ip {0} in POST /allowed-ip from {1}\n", ip);
  orFail(c, s.prodSets.Add(*address));
  c.SetStatus(204);
}

void removeOne(server& s, engine::Context& c) {
  const std::string ip(c.Param("ip"));
  const auto address = validateIp(ip, s.prodSets.Ipv6());
  if (!address) return badAddressReply(c, "WARN: bad ip {0} in DELETE /allowed-ip from {1}\n", ip);
  orFail(c, s.prodSets.Remove(*address));
  c.SetStatus(204);
}

// Every line parsed once, the capacity held and every line checked before
// any set changes; then one replace of every family's set at once.
void replaceAll(server& s, engine::Context& c) {
  const bool ipv6 = s.prodSets.Ipv6();
  const std::string body = bodyText(c);
  std::vector<sets::FamilyMembers> families(ipv6 ? 2 : 1);
  std::vector<std::string_view> refused;  // the lines that are no address the agent takes
  std::optional<AddressRefused> firstRefusal;
  for (const auto line : splitLines(body)) {
    auto address = parseAllowedIp(line, ipv6);
    if (!address) {
      if (!firstRefusal) firstRefusal = std::move(address.error());
      refused.push_back(line);
      continue;
    }
    families[address->family == IpFamily::V6 ? 1 : 0].addresses.push_back(std::move(*address));
  }
  // A list the kernel set can't hold is refused before any set is touched,
  // rather than failing after minutes of filling (or, in bulk, slipping past
  // the kernel's inexact bound). Counted by the text each set gets; a
  // refused line is counted as it stands, with the IPv4 ones (it can equal
  // no address's text).
  for (std::size_t f = 0; f < families.size(); ++f) {
    std::vector<std::string_view> texts;
    texts.reserve(families[f].addresses.size() + (f == 0 ? refused.size() : 0));
    for (const IpAddress& address : families[f].addresses) texts.push_back(address.text);
    if (f == 0) texts.insert(texts.end(), refused.begin(), refused.end());
    families[f].distinct = CountDistinct(texts);
    const auto capacity = s.prodSets.Capacity(f == 0 ? IpFamily::V4 : IpFamily::V6);
    if (capacity && families[f].distinct > *capacity) {
      c.AbortWithStatus(507);
      WriteOut(
          fmt::format("WARN: {} addresses in PATCH /allowed-ip from {} exceed the set's capacity of {}\n",
                      families[f].distinct, c.ClientIp(), *capacity));
      return;
    }
  }

  const auto replace = orFail(c, s.prodSets.PrepareReplace());
  if (firstRefusal) {
    if (firstRefusal->parseError) WriteErr(*firstRefusal->parseError + "\n");
    return badAddressReply(c, "WARN: bad ip {0} in PATCH /allowed-ip from {1}\n", refused.front());
  }
  orFail(c, replace->Commit(families));
  c.SetStatus(204);
}

void macLookup(server& s, engine::Context& c) {
  const std::string ip(c.Param("ip"));
  const auto address = validateIp(ip, s.prodSets.Ipv6());
  if (!address) return badAddressReply(c, "WARN: bad ip /ip/{0}/mac from {1}\n", ip);
  auto mac = address->family == IpFamily::V6 ? GetNeighbourEntry(address->text) : GetArpEntry(ip);
  if (!mac && !mac.error().Is(ArpEntryNotFound)) c.Fail(mac.error());
  c.Json(200, macResolutionResult{mac.has_value(), mac.value_or("")});
}

}  // namespace

void setupChain(engine::Engine& e, std::string apiKey) {
  // The client address that handlers and access logs report is always the
  // TCP peer: forwarding headers are never consulted, whatever this records.
  e.SetForwardedByClientIp(false);
  // A second access logger and recovery layer, on purpose: two access-log
  // records per request (the inner logger's, then the outer one's) are the
  // agent's documented output, which operators read and count on. The inner
  // recovery layer answers the faults of the key check and of the handlers;
  // the engine's own, outside, sees only a fault of the inner pair itself.
  e.Use(engine::Logger());
  e.Use(engine::Recovery());
  e.Use(RequireApiKey(std::move(apiKey)));
}

void setupRoutes(engine::Engine& e, server& s) {
  auto bind = [&s](void (*handler)(server&, engine::Context&)) {
    return [&s, handler](engine::Context& c) { handler(s, c); };
  };
  // With the list kept in etcd a write here would be undone by the next
  // change there: refused before its body is read or its address looked at.
  auto write = [&s, &bind](void (*handler)(server&, engine::Context&)) -> engine::HandlerFunc {
    if (!s.keptInEtcd) return bind(handler);
    return [](engine::Context& c) {
      c.Data(409, "text/plain; charset=utf-8", "the allow-list is kept in etcd: change it there\n");
    };
  };
  auto group = e.Group("/allowed-ip");
  group.GET("/", bind(listAll));
  group.GET("/:ip", bind(testOne));
  group.POST("/", write(addOne));
  group.DELETE("/:ip", write(removeOne));
  group.PATCH("/", write(replaceAll));
  e.GET("/ip/:ip/mac", bind(macLookup));
}
