#include "routes.hpp"

#include <deque>
#include <memory>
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

// The production sets, IPv4 first: the order every operation on both takes
// their locks in.
std::vector<IpSet*> prodSets(server& s) {
  std::vector<IpSet*> sets{&s.prodSet};
  if (s.prodSet6 != nullptr) sets.push_back(s.prodSet6);
  return sets;
}

IpSet& setFor(server& s, IpFamily family) { return family == IpFamily::V6 ? *s.prodSet6 : s.prodSet; }

void listAll(server& s, engine::Context& c) {
  if (s.prodSet6 == nullptr) return c.Json(200, allowedIpsResult{orFail(c, s.prodSet.List())});
  c.Json(200, allowedIpsResult{orFail(c, IpSet::ListAll(prodSets(s)))});
}

void testOne(server& s, engine::Context& c) {
  const std::string ip(c.Param("ip"));
  const auto address = validateIp(ip, s.prodSet6 != nullptr);
  if (!address) return badAddressReply(c, "WARN: bad ip {0} in GET /allowed-ip/{0} from {1}\n", ip);
  c.Json(200, orFail(c, setFor(s, address->family).HasIp(address->text)));
}

void addOne(server& s, engine::Context& c) {
  const std::string ip = bodyText(c);
  const auto address = validateIp(ip, s.prodSet6 != nullptr);
  if (!address) return badAddressReply(c, "WARN: bad ip {0} in POST /allowed-ip from {1}\n", ip);
  orFail(c, setFor(s, address->family).AddIp(address->text));
  c.SetStatus(204);
}

void removeOne(server& s, engine::Context& c) {
  const std::string ip(c.Param("ip"));
  const auto address = validateIp(ip, s.prodSet6 != nullptr);
  if (!address) return badAddressReply(c, "WARN: bad ip {0} in DELETE /allowed-ip from {1}\n", ip);
  orFail(c, setFor(s, address->family).RemoveIp(address->text));
  c.SetStatus(204);
}

// One family's share of a replace: its production set, the distinct
// addresses for it, and the temporary set it is filled in.
struct Replacement {
  IpSet* prodSet;
  std::vector<std::string_view> lines;
  std::unordered_set<std::string_view> distinct;
  std::unique_ptr<IpSet> temporary;
};

// Fills a temporary set per family and exchanges each with its production
// set while both production locks are held, so readers see the old or the
// new contents, never a mix, and never one family old and the other new.
void replaceAll(server& s, engine::Context& c) {
  const bool ipv6 = s.prodSet6 != nullptr;
  const std::string body = bodyText(c);
  const auto lines = splitLines(body);
  std::vector<Result<IpAddress>> parsed;
  parsed.reserve(lines.size());
  for (auto line : lines) parsed.push_back(parseAllowedIp(line, ipv6));

  std::vector<Replacement> families;
  for (IpSet* set : prodSets(s)) families.push_back({set, {}, {}, nullptr});
  // Counted by the text the tool gets; a bad line is counted as it stands,
  // with the IPv4 ones.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Replacement& family = families[parsed[i] && parsed[i]->family == IpFamily::V6 ? 1 : 0];
    family.lines.push_back(parsed[i] ? std::string_view(parsed[i]->text) : lines[i]);
    family.distinct.insert(family.lines.back());
  }
  // A list the kernel set can't hold is refused before any tool run, rather
  // than failing after minutes of filling (or, in bulk, slipping past the
  // kernel's inexact bound).
  for (const auto& family : families) {
    if (family.distinct.size() > family.prodSet->Capacity()) {
      c.AbortWithStatus(507);
      WriteOut(
          fmt::format("WARN: {} addresses in PATCH /allowed-ip from {} exceed the set's capacity of {}\n",
                      family.distinct.size(), c.ClientIp(), family.prodSet->Capacity()));
      return;
    }
  }

  std::deque<LoudIgnoreOnExit> destroys;  // each destroys its temporary set on every way out
  for (auto& family : families) {
    family.temporary = orFail(c, NewTemporaryIpSet(family.prodSet->Limits(), family.prodSet->Options()));
    destroys.emplace_back([&temporary = *family.temporary] { return temporary.Destroy(); });
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The first bad line again, through the check that prints its parse error.
    if (!parsed[i] && !validateIp(lines[i], ipv6))
      return badAddressReply(c, "WARN: bad ip {0} in PATCH /allowed-ip from {1}\n", lines[i]);
  }
  for (auto& family : families) {
    if (s.bulk) {
      orFail(c, family.temporary->RestoreIps(family.lines));
    } else {
      for (auto line : family.lines) orFail(c, family.temporary->AddIp(std::string(line)));
    }
  }
  if (!ipv6) {
    orFail(c, s.prodSet.Swap(*families[0].temporary));
  } else {
    std::vector<std::pair<IpSet*, IpSet*>> pairs;
    for (auto& family : families) pairs.emplace_back(family.prodSet, family.temporary.get());
    orFail(c, IpSet::SwapAll(pairs));
  }
  for (auto& family : families) family.prodSet->NoteMembers(family.distinct.size());
  c.SetStatus(204);
}

void macLookup(server& s, engine::Context& c) {
  const std::string ip(c.Param("ip"));
  const auto address = validateIp(ip, s.prodSet6 != nullptr);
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
  auto group = e.Group("/allowed-ip");
  group.GET("/", bind(listAll));
  group.GET("/:ip", bind(testOne));
  group.POST("/", bind(addOne));
  group.DELETE("/:ip", bind(removeOne));
  group.PATCH("/", bind(replaceAll));
  e.GET("/ip/:ip/mac", bind(macLookup));
}
