#include "routes.hpp"

#include <string_view>
#include <unordered_set>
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

void listAll(server& s, engine::Context& c) { c.Json(200, allowedIpsResult{orFail(c, s.prodSet.List())}); }

void testOne(server& s, engine::Context& c) {
  const std::string ip(c.Param("ip"));
  if (!validateIpv4(ip)) return badAddressReply(c, "WARN: bad ip {0} in GET /allowed-ip/{0} from {1}\n", ip);
  c.Json(200, orFail(c, s.prodSet.HasIp(ip)));
}

void addOne(server& s, engine::Context& c) {
  const std::string ip = bodyText(c);
  if (!validateIpv4(ip)) return badAddressReply(c, "WARN: bad ip {0} in POST /allowed-ip from {1}\n", ip);
  orFail(c, s.prodSet.AddIp(ip));
  c.SetStatus(204);
}

void removeOne(server& s, engine::Context& c) {
  const std::string ip(c.Param("ip"));
  if (!validateIpv4(ip)) return badAddressReply(c, "WARN: bad ip {0} in DELETE /allowed-ip from {1}\n", ip);
  orFail(c, s.prodSet.RemoveIp(ip));
  c.SetStatus(204);
}

// Fills a temporary set and exchanges it with the production set in one
// command, so readers see the old or the new contents, never a mix.
void replaceAll(server& s, engine::Context& c) {
  const std::string body = bodyText(c);
  const auto lines = splitLines(body);
  const auto distinct = std::unordered_set<std::string_view>(lines.begin(), lines.end()).size();
  // A list the kernel set can't hold is refused before any tool run, rather
  // than failing after minutes of filling (or, in bulk, slipping past the
  // kernel's inexact bound).
  if (distinct > s.prodSet.Capacity()) {
    c.AbortWithStatus(507);
    WriteOut(fmt::format("WARN: {} addresses in PATCH /allowed-ip from {} exceed the set's capacity of {}\n",
                         distinct, c.ClientIp(), s.prodSet.Capacity()));
    return;
  }

  auto temporary = orFail(c, NewTemporaryIpSet(s.prodSet.Limits(), s.prodSet.Options()));
  LoudIgnoreOnExit destroy([&] { return temporary->Destroy(); });

  for (auto line : lines) {
    if (!validateIpv4(line))
      return badAddressReply(c, "WARN: bad ip {0} in PATCH /allowed-ip from {1}\n", line);
  }
  if (s.bulk) {
    orFail(c, temporary->RestoreIps(lines));
  } else {
    for (auto line : lines) orFail(c, temporary->AddIp(std::string(line)));
  }
  orFail(c, s.prodSet.Swap(*temporary));
  s.prodSet.NoteMembers(distinct);
  c.SetStatus(204);
}

void macLookup(engine::Context& c) {
  const std::string ip(c.Param("ip"));
  if (!validateIpv4(ip)) return badAddressReply(c, "WARN: bad ip /ip/{0}/mac from {1}\n", ip);
  auto mac = GetArpEntry(ip);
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
  auto group = e.Group("/allowed-ip");
  group.GET("/", bind(listAll));
  group.GET("/:ip", bind(testOne));
  group.POST("/", bind(addOne));
  group.DELETE("/:ip", bind(removeOne));
  group.PATCH("/", bind(replaceAll));
  e.GET("/ip/:ip/mac", macLookup);
}
